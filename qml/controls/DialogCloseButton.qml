import QtQuick
import appclient
import QtQuick.Controls
import QtQuick.Layouts

// The close button of a dialog's header. Keyboard focus draws the focus ring, and Return or
// Enter presses it as Space does.
Button {
    id: closeButton
    property int iconSize: 22
    Layout.preferredWidth: 40
    Layout.preferredHeight: 40
    padding: 0
    hoverEnabled: true
    HoverHandler { cursorShape: Qt.PointingHandCursor }
    FocusRing {
        shown: closeButton.visualFocus
        controlRadius: Theme.menuItemRadius
    }
    Keys.onReturnPressed: closeButton.clicked()
    Keys.onEnterPressed: closeButton.clicked()
    background: Rectangle {
        radius: Theme.menuItemRadius
        color: closeButton.down ? Theme.activeBackgroundColor
             : closeButton.hovered ? Theme.hoverBackgroundColor : "transparent"
    }
    contentItem: Item {
        AppIcon {
            anchors.centerIn: parent
            width: closeButton.iconSize
            height: closeButton.iconSize
            source: "qrc:/icons/close.svg"
            tint: Theme.iconColor
        }
    }
}
