import QtQuick
import appclient
import QtQuick.Controls
import QtQuick.Layouts

// The text-only button under a sign-in form: the method switch and the link to another view.
// Keyboard focus draws the theme's focus ring; Return or Enter presses it as Space does.
Button {
    id: button

    property color textColor: Theme.authAccentStrongColor
    property color disabledTextColor: Theme.mutedTextColor

    Layout.fillWidth: true
    Layout.preferredHeight: 40
    hoverEnabled: true
    padding: 0

    Keys.onReturnPressed: if (button.enabled) button.clicked()
    Keys.onEnterPressed: if (button.enabled) button.clicked()

    HoverHandler {
        cursorShape: button.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
    }

    FocusRing {
        shown: button.visualFocus
        controlRadius: 14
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
