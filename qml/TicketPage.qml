import QtQuick
import appclient

// Stand-in for the support page until it lands: only the members the content shell uses.
Item {
    id: ticketPage

    property bool active: false
}
