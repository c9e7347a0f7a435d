import QtQuick
import appclient

// A hairline with 4 pixels above and below, between a breakdown and its total.
Item {
    implicitHeight: 9

    Rectangle {
        y: 4
        width: parent.width
        height: 1
        color: Theme.hairlineColor
    }
}
