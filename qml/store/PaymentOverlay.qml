import QtQuick
import QtQuick.Controls
import appclient

// The full-window cover of a payment: while the order is prepared and its link opened (no
// The full-window cover of a payment: while the order is prepared and its link opened (no
// button), while the browser payment is awaited ("Return to Store"; with the link and "Copy Link"
// when the desktop could not open it), and its outcome ("OK"). It takes every mouse input, so
// nothing behind it can start a second order, and holds the keyboard: its button takes it as it
// appears, Escape presses it.
Rectangle {
    id: paymentOverlay

    property bool open: false
    property string paymentState: "idle"
    property string title
    property string message
    property string orderNo
    // The checkout link to open by hand ("" when the browser opened it).
    property string checkoutLink
    readonly property bool showingLink: paymentState === "waiting" && checkoutLink !== ""
    readonly property bool terminal: paymentState === "success" || paymentState === "failed" || paymentState === "timeout"
    readonly property alias paymentReturnButton: paymentReturnButton
    readonly property alias paymentOkButton: paymentOkButton
    readonly property alias paymentCopyLinkButton: checkoutLinkToCopy.copyButton
    readonly property color onAccentColor: Theme.darkMode ? "#0b1322" : "white"

    signal returnRequested()
    signal okRequested()

    objectName: "paymentOverlay"
    anchors.fill: parent
    z: 110
    visible: open
    color: Theme.contentBackgroundColor

    FocusTrap {
        id: overlayKeys
        active: paymentOverlay.open
        onEscapePressed: {
            if (paymentReturnButton.visible)
                paymentOverlay.returnRequested()
            else if (paymentOkButton.visible)
                paymentOverlay.okRequested()
        }
    }
    // A button that appears while the keys rest on the overlay takes them.
    onPaymentStateChanged: if (activeFocus) Qt.callLater(overlayKeys.takeKeyboard)

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        preventStealing: true
        onWheel: function (wheel) { wheel.accepted = true }
    }

    Column {
        anchors.centerIn: parent
        width: Math.min(paymentOverlay.width - 40, 320)
        spacing: 18

        Item {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 76
            height: 76

            Rectangle {
                objectName: "paymentBadge"
                anchors.fill: parent
                radius: 38
                opacity: paymentOverlay.terminal ? 1 : 0.45
                color: paymentOverlay.paymentState === "success" ? Theme.successColor
                     : (paymentOverlay.paymentState === "failed" || paymentOverlay.paymentState === "timeout")
                       ? Theme.dangerColor : Theme.activeBackgroundColor
            }
            AppBusyIndicator {
                objectName: "paymentBusy"
                anchors.centerIn: parent
                width: 54
                height: 54
                visible: paymentOverlay.open && !paymentOverlay.terminal
                running: visible && paymentBusySeen.seen

                OnScreen { id: paymentBusySeen }
            }
            AppIcon {
                anchors.centerIn: parent
                width: 34
                height: 34
                visible: paymentOverlay.terminal
                source: paymentOverlay.paymentState === "success" ? "qrc:/icons/check.svg" : "qrc:/icons/close.svg"
                tint: paymentOverlay.onAccentColor
            }
        }

        Text {
            objectName: "paymentOverlayTitle"
            width: parent.width
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            color: Theme.textColor
            font.pixelSize: 22
            font.weight: Theme.emphasisFontWeight
            text: paymentOverlay.title
        }

        Text {
            objectName: "paymentOverlayMessage"
            width: parent.width
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            lineHeight: 1.3
            color: Theme.mutedTextColor
            font.pixelSize: Theme.bodyFontSize
            text: paymentOverlay.message
        }

        Text {
            objectName: "paymentOverlayOrderNo"
            visible: paymentOverlay.orderNo !== "" && !paymentOverlay.terminal
            width: parent.width
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideMiddle
            color: Theme.subtleTextColor
            font.pixelSize: Theme.metaFontSize
            text: paymentOverlay.orderNo
        }

        UnopenedLink {
            id: checkoutLinkToCopy
            visible: paymentOverlay.showingLink
            width: parent.width
            address: paymentOverlay.checkoutLink
            addressObjectName: "paymentCheckoutLink"
            copyButtonObjectName: "paymentCopyLinkButton"
        }

        Button {
            id: paymentReturnButton
            objectName: "paymentReturnButton"
            visible: paymentOverlay.paymentState === "waiting"
            width: parent.width
            height: 46
            hoverEnabled: true
            text: Translations.t("payment_return_to_store")
            FocusRing {
                shown: paymentReturnButton.visualFocus
                controlRadius: Theme.menuItemRadius
            }
            Keys.onReturnPressed: paymentReturnButton.clicked()
            Keys.onEnterPressed: paymentReturnButton.clicked()
            background: Rectangle {
                radius: Theme.menuItemRadius
                color: paymentReturnButton.pressed ? Theme.activeBackgroundColor
                     : paymentReturnButton.hovered ? Theme.hoverBackgroundColor : "transparent"
                border.width: 1
                border.color: Theme.hairlineColor
            }
            contentItem: Text {
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
                color: Theme.textColor
                font.pixelSize: Theme.bodyFontSize
                font.weight: Theme.emphasisFontWeight
                text: paymentReturnButton.text
            }
            onClicked: paymentOverlay.returnRequested()
        }

        Button {
            id: paymentOkButton
            objectName: "paymentOkButton"
            visible: paymentOverlay.terminal
            width: parent.width
            height: 46
            hoverEnabled: true
            text: Translations.t("ok")
            FocusRing {
                shown: paymentOkButton.visualFocus
                controlRadius: Theme.menuItemRadius
            }
            Keys.onReturnPressed: paymentOkButton.clicked()
            Keys.onEnterPressed: paymentOkButton.clicked()
            background: Rectangle {
                radius: Theme.menuItemRadius
                color: (paymentOkButton.pressed || paymentOkButton.hovered) ? Theme.accentStrongColor
                                                                            : Theme.accentColor
            }
            contentItem: Text {
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
                color: paymentOverlay.onAccentColor
                font.pixelSize: Theme.bodyFontSize
                font.weight: Theme.emphasisFontWeight
                text: paymentOkButton.text
            }
            onClicked: paymentOverlay.okRequested()
        }
    }
}
