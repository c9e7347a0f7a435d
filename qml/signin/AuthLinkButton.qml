import QtQuick
import appclient
import QtQuick.Controls
import QtQuick.Layouts

// The text-only button under a sign-in form: the method switch and the link to another view.
Button {
    id: button

    property color textColor: Theme.authAccentStrongColor
    property color disabledTextColor: Theme.mutedTextColor

    Layout.fillWidth: true
    Layout.preferredHeight: 40
    hoverEnabled: true
    padding: 0

    HoverHandler {
        cursorShape: button.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
    }

    background: Rectangle {
        radius: 14
        border.width: 0
        color: button.down || button.hovered ? Theme.hoverBackgroundColor : "transparent"
    }

    contentItem: Text {
        text: button.text
        textFormat: Text.PlainText
        color: button.enabled ? button.textColor : button.disabledTextColor
        font.pixelSize: 13
        font.weight: Theme.bodyFontWeight
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
}
