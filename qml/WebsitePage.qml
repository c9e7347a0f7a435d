import QtQuick
import appclient

// Stand-in for the official-site page until it lands: only the members the content shell uses.
Item {
    id: websitePage

    property bool active: false

    signal updateRequested()
}
