import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import appclient

// Asks before the diagnostic logs are uploaded, and says what is sent and to whom. Confirm closes
// the dialog first and then reports `confirmed`; the page decides whether an upload may still
// start.
Popup {
    id: uploadDialog

    property bool confirmEnabled: false
    readonly property alias cancelButton: cancelButton
    readonly property alias confirmButton: confirmButton

    signal confirmed()

    anchors.centerIn: parent
    width: Math.max(0, Math.min((parent ? parent.width : 0) - 40, 420))
    modal: true
    // Escape reaches a popup only while it holds the focus.
    focus: true
    padding: 0
    z: 115
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    background: Rectangle {
        radius: Theme.menuItemRadius
        color: Theme.elevatedSurfaceColor
        border.width: 1
        border.color: Theme.hairlineColor
    }

    contentItem: ColumnLayout {
        spacing: 16

        Text {
            objectName: "uploadDialogTitle"
            Layout.fillWidth: true
            Layout.topMargin: 24
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            color: Theme.textColor
            font.pixelSize: Theme.emphasisFontSize
            font.weight: Theme.strongFontWeight
            text: Translations.t("upload_logs_title")
        }

        // What is sent and to whom, before the question.
        Text {
            objectName: "uploadDialogDetails"
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            lineHeight: 1.2
            color: Theme.mutedTextColor
            font.pixelSize: Theme.bodyFontSize
            text: Translations.t("upload_logs_confirm_details")
        }

        Text {
            objectName: "uploadDialogMessage"
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            lineHeight: 1.2
            color: Theme.textColor
            font.pixelSize: Theme.bodyFontSize
            text: Translations.t("upload_logs_confirm_message")
        }

        FocusTrap {
            popup: uploadDialog
            initialFocus: confirmButton.enabled ? confirmButton : cancelButton
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.bottomMargin: 24
            spacing: 12

            DialogSecondaryButton {
                id: cancelButton
                objectName: "uploadCancelButton"
                text: Translations.t("cancel")
                onClicked: uploadDialog.close()
            }

            DialogPrimaryButton {
                id: confirmButton
                objectName: "uploadConfirmButton"
                enabled: uploadDialog.confirmEnabled
                text: Translations.t("confirm")
                onClicked: {
                    uploadDialog.close()
                    uploadDialog.confirmed()
                }
            }
        }
    }
}
