import QtQuick
import appclient
import QtQuick.Controls
import QtQuick.Layouts

// The filled button that ends a sign-in step. While `busy` it shows a running indicator and the
// busy text; the view also disables it then. Keyboard focus draws the theme's focus ring, and
// Return or Enter presses it as Space does.
Button {
    id: button

    property bool busy: false
    property string idleText: ""
    property string busyText: ""

    Layout.fillWidth: true
    Layout.preferredHeight: 56
    hoverEnabled: true
    text: busy ? busyText : idleText

    Keys.onReturnPressed: if (button.enabled) button.clicked()
    Keys.onEnterPressed: if (button.enabled) button.clicked()

    HoverHandler {
        cursorShape: button.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
    }

    FocusRing {
        shown: button.visualFocus
        controlRadius: 18
    }

    background: Rectangle {
        radius: 18
        border.width: 0
        color: !button.enabled ? Theme.authButtonDisabledColor
             : button.down ? Theme.authAccentPressedColor
             : button.hovered ? Theme.authAccentHoverColor
             : Theme.authAccentColor
    }

    contentItem: RowLayout {
        spacing: 10

        AppBusyIndicator {
            objectName: "busyIndicator"
            visible: button.busy
            running: button.busy && busySeen.seen
            implicitWidth: 18
            implicitHeight: 18
            // The style's padding of 6 would leave its dots no room: nothing at all was drawn.
            padding: 0
            Layout.alignment: Qt.AlignVCenter

            OnScreen { id: busySeen }
        }
        Text {
            Layout.alignment: Qt.AlignCenter
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: button.text
            textFormat: Text.PlainText
            color: Theme.authButtonTextColor
            font.pixelSize: 16
            font.weight: Theme.emphasisFontWeight
        }
    }
}
