import QtQuick
import appclient
import QtQuick.Controls
import QtQuick.Layouts

// A notice over the window: a title, a text and OK. It holds the keyboard while open, on OK
// (Return presses it), and gives it back to where it was after.
Dialog {
    id: messageDialog
    objectName: "messageDialog"

    property string messageTitle: Translations.t("notice")
    property string messageText: ""

    parent: Overlay.overlay
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: Math.max(0, Math.min((parent ? parent.width : 0) - 36, 340))
    anchors.centerIn: parent
    padding: 0
    background: Rectangle {
        radius: Theme.menuItemRadius
        color: Theme.elevatedSurfaceColor
        border.width: 1
        border.color: Theme.hairlineColor
    }
    contentItem: ColumnLayout {
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 12
            Layout.topMargin: 16
            Layout.bottomMargin: 14
            spacing: 10

            Text {
                objectName: "messageTitleText"
                Layout.fillWidth: true
                textFormat: Text.PlainText
                text: messageDialog.messageTitle
                color: Theme.textColor
                font.pixelSize: Theme.emphasisFontSize
                font.weight: Theme.emphasisFontWeight
                // A long title wraps: the narrowest window cut "Administrator privileges
                // required" short.
                wrapMode: Text.Wrap
                verticalAlignment: Text.AlignVCenter
            }
            DialogCloseButton {
                objectName: "messageCloseButton"
                onClicked: messageDialog.close()
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: Theme.dividerColor
        }

        Text {
            objectName: "messageBodyText"
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.topMargin: 18
            Layout.bottomMargin: 18
            textFormat: Text.PlainText
            text: messageDialog.messageText
            color: Theme.mutedTextColor
            font.pixelSize: Theme.bodyFontSize
            lineHeight: 1.25
            // A path or an address longer than the line breaks where it must.
            wrapMode: Text.Wrap
        }

        FocusTrap {
            popup: messageDialog
            initialFocus: messageOkButton
        }

        DialogOkButton {
            id: messageOkButton
            objectName: "messageOkButton"
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.bottomMargin: 18
            onClicked: messageDialog.close()
        }
    }
}
