import QtQuick
import appclient
import QtQuick.Controls
import QtQuick.Layouts

// The close button of a dialog's header.
Button {
    id: closeButton
    Layout.preferredWidth: 40
    Layout.preferredHeight: 40
    padding: 0
    hoverEnabled: true
    HoverHandler { cursorShape: Qt.PointingHandCursor }
    background: Rectangle {
        radius: Theme.menuItemRadius
        color: closeButton.down ? Theme.activeBackgroundColor
             : closeButton.hovered ? Theme.hoverBackgroundColor : "transparent"
    }
    contentItem: Item {
        AppIcon {
            anchors.centerIn: parent
            source: "qrc:/icons/close.svg"
            tint: Theme.iconColor
        }
    }
}
