import QtQuick
import QtQuick.Controls
import appclient

// The no-refund acknowledgement before a checkout: the policy, scrollable when tall, and one
// button that accepts it. Escape dismisses it; a press outside does nothing. It holds the
// keyboard while open, on its button.
Dialog {
    id: noRefundDialog

    property int sectionTitleSize: Theme.emphasisFontSize
    property int bodySize: Theme.bodyFontSize
    property int controlHeight: 44
    readonly property real maxDialogHeight: Math.max(180, (parent ? parent.height : 640) - 32)
    readonly property real maxPolicyTextHeight: Math.max(80, maxDialogHeight - 2 * padding
                                                         - understandButton.implicitHeight - 14)
    readonly property alias understandButton: understandButton

    signal acknowledged()

    objectName: "noRefundDialog"
    anchors.centerIn: parent
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    width: Math.max(0, Math.min((parent ? parent.width : 0) - 40, 420))
    height: Math.min(implicitHeight, maxDialogHeight)
    padding: 20
    z: 115

    background: Rectangle {
        radius: 16
        color: Theme.surfaceColor
    }

    contentItem: Column {
        spacing: 14

        FocusTrap {
            popup: noRefundDialog
            initialFocus: understandButton
        }

        Flickable {
            id: policyArea
            objectName: "noRefundPolicyArea"
            width: parent.width
            height: Math.max(80, Math.min(policyColumn.implicitHeight,
                                          noRefundDialog.maxPolicyTextHeight))
            clip: true
            contentWidth: width
            contentHeight: policyColumn.implicitHeight
            interactive: contentHeight > height
            maximumFlickVelocity: 2600
            boundsBehavior: Flickable.DragOverBounds

            Column {
                id: policyColumn
                width: policyArea.width
                spacing: 14

                Text {
                    width: parent.width
                    textFormat: Text.PlainText
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    color: Theme.textColor
                    font.pixelSize: noRefundDialog.sectionTitleSize
                    font.weight: Theme.emphasisFontWeight
                    text: Translations.t("no_refund_title")
                }
                Text {
                    width: parent.width
                    textFormat: Text.PlainText
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    lineHeight: 1.25
                    color: Theme.mutedTextColor
                    font.pixelSize: noRefundDialog.bodySize
                    text: Translations.t("no_refund_body")
                }
            }
        }

        Button {
            id: understandButton
            objectName: "noRefundUnderstandButton"
            width: parent.width
            height: Math.max(noRefundDialog.controlHeight, understandLabel.implicitHeight + 18)
            implicitHeight: Math.max(noRefundDialog.controlHeight, understandLabel.implicitHeight + 18)
            hoverEnabled: true
            text: Translations.t("no_refund_understand")
            // Keyboard focus draws the focus ring, and Return or Enter presses it as Space does.
            FocusRing {
                shown: understandButton.visualFocus
                controlRadius: Theme.menuItemRadius
            }
            Keys.onReturnPressed: understandButton.clicked()
            Keys.onEnterPressed: understandButton.clicked()
            background: Rectangle {
                radius: Theme.menuItemRadius
                color: (understandButton.pressed || understandButton.hovered)
                       ? Theme.accentStrongColor : Theme.accentColor
            }
            contentItem: Text {
                id: understandLabel
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                wrapMode: Text.WordWrap
                font.pixelSize: Theme.bodyFontSize
                font.weight: Theme.emphasisFontWeight
                color: Theme.darkMode ? "#0b1322" : "white"
                text: understandButton.text
            }
            onClicked: noRefundDialog.acknowledged()
        }
    }
}
