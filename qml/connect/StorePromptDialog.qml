import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import appclient

// A modal prompt that offers the store: a title, a message, Cancel and "Go to store". The connect
// page has two, the locked VIP route and the used-up traffic; they differ only in their texts
// and in their buttons' names ("vipUpgradeCancelButton", "noTrafficStoreButton").
Dialog {
    id: promptDialog

    property string titleKey
    property string messageKey
    property string buttonNamePrefix
    readonly property alias cancelButton: cancelButton
    readonly property alias storeButton: storeButton

    // After the dialog has closed; the page closes the route picker and shows the store.
    signal storeRequested()

    anchors.centerIn: parent
    modal: true
    focus: true
    width: Math.max(0, Math.min((parent ? parent.width : 0) - 48, 420))
    closePolicy: Popup.CloseOnEscape
    padding: 0

    background: Rectangle {
        radius: Theme.menuItemRadius
        color: Theme.elevatedSurfaceColor
        border.color: Theme.hairlineColor
        border.width: 1
    }

    contentItem: ColumnLayout {
        spacing: 16

        // The keyboard starts on "Go to store"; it comes back to the route or button that
        // opened the prompt after.
        FocusTrap {
            popup: promptDialog
            initialFocus: storeButton
        }

        Text {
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
            text: Translations.t(promptDialog.titleKey)
        }
        Text {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            color: Theme.mutedTextColor
            font.pixelSize: Theme.bodyFontSize
            text: Translations.t(promptDialog.messageKey)
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.bottomMargin: 24
            spacing: 12

            DialogSecondaryButton {
                id: cancelButton
                objectName: promptDialog.buttonNamePrefix + "CancelButton"
                text: Translations.t("cancel")
                onClicked: promptDialog.close()
            }
            DialogPrimaryButton {
                id: storeButton
                objectName: promptDialog.buttonNamePrefix + "StoreButton"
                text: Translations.t("go_to_store")
                onClicked: {
                    promptDialog.close()
                    promptDialog.storeRequested()
                }
            }
        }
    }
}
