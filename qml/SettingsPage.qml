import QtQuick
import appclient

// Stand-in for the settings page until it lands: only the members the content shell uses.
Item {
    id: settingsPage

    property bool active: false

    signal uploadLogsRequested()
}
