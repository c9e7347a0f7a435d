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

            Button {
                id: cancelButton
                objectName: promptDialog.buttonNamePrefix + "CancelButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                Layout.preferredHeight: 44
                hoverEnabled: true
                text: Translations.t("cancel")
                background: Rectangle {
                    radius: Theme.menuItemRadius
                    color: cancelButton.pressed || cancelButton.hovered
                           ? Theme.hoverBackgroundColor : Theme.surfaceColor
                    border.color: Theme.hairlineColor
                    border.width: 1
                }
                contentItem: Text {
                    textFormat: Text.PlainText
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                    color: Theme.textColor
                    font.pixelSize: Theme.bodyFontSize
                    font.weight: Theme.emphasisFontWeight
                    text: cancelButton.text
                }
                onClicked: promptDialog.close()
            }
            Button {
                id: storeButton
                objectName: promptDialog.buttonNamePrefix + "StoreButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                Layout.preferredHeight: 44
                hoverEnabled: true
                text: Translations.t("go_to_store")
                background: Rectangle {
                    radius: Theme.menuItemRadius
                    color: storeButton.pressed || storeButton.hovered
                           ? Theme.accentStrongColor : Theme.accentColor
                }
                contentItem: Text {
                    textFormat: Text.PlainText
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                    color: "white"
                    font.pixelSize: Theme.bodyFontSize
                    font.weight: Theme.emphasisFontWeight
                    text: storeButton.text
                }
                onClicked: {
                    promptDialog.close()
                    promptDialog.storeRequested()
                }
            }
        }
    }
}
