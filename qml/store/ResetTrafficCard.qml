import QtQuick
import appclient

// The traffic-reset offer: title, subtitle, price and a selection circle. Clickable only while a
// payment method is selected; never drawn as active.
Rectangle {
    id: resetCard

    property string priceText
    property bool selected: false
    property bool clickable: false
    property int cardRadius: 14
    property int bodySize: Theme.bodyFontSize
    property int metaSize: Theme.metaFontSize

    signal activated()

    objectName: "resetTrafficCard"
    implicitHeight: 76
    radius: cardRadius
    color: Theme.surfaceColor
    clip: true

    Rectangle {
        anchors.fill: parent
        radius: resetCard.cardRadius
        color: (resetMouse.enabled && (resetMouse.containsMouse || resetMouse.pressed))
               ? Theme.hoverBackgroundColor : "transparent"
    }

    Row {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 12

        Column {
            width: parent.width - priceLabel.width - 24 - 2 * parent.spacing
            anchors.verticalCenter: parent.verticalCenter
            spacing: 3

            Text {
                width: parent.width
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: Theme.textColor
                font.pixelSize: resetCard.bodySize
                font.weight: Theme.emphasisFontWeight
                text: Translations.t("reset_traffic_title")
            }
            Text {
                width: parent.width
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: Theme.mutedTextColor
                font.pixelSize: resetCard.metaSize
                text: Translations.t("reset_traffic_subtitle")
            }
        }

        Text {
            id: priceLabel
            objectName: "resetTrafficPrice"
            anchors.verticalCenter: parent.verticalCenter
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignRight
            color: Theme.textColor
            font.pixelSize: resetCard.bodySize
            font.weight: Theme.strongFontWeight
            text: resetCard.priceText
        }

        Rectangle {
            width: 24
            height: 24
            radius: 12
            anchors.verticalCenter: parent.verticalCenter
            border.width: 1.5
            border.color: resetCard.selected ? Theme.accentColor : Theme.dividerColor
            color: resetCard.selected ? Theme.accentColor : "transparent"

            AppIcon {
                anchors.centerIn: parent
                width: 14
                height: 14
                visible: resetCard.selected
                source: "qrc:/icons/check.svg"
                tint: "white"
            }
        }
    }

    Rectangle {
        anchors.fill: parent
        radius: resetCard.cardRadius
        color: "transparent"
        border.width: 1
        border.color: Theme.dividerColor
    }

    // Tab reaches the card while it can act (a click never focuses it); Return, Enter or Space
    // acts as a click. Disabled rather than taken off the Tab chain: a card that has the keyboard
    // as it stops acting hands it to its page until it acts again (FocusHome).
    enabled: resetCard.clickable
    activeFocusOnTab: true
    Keys.onReturnPressed: if (resetCard.clickable) resetCard.activated()
    Keys.onEnterPressed: if (resetCard.clickable) resetCard.activated()
    Keys.onSpacePressed: if (resetCard.clickable) resetCard.activated()

    FocusRing {
        shown: resetCard.activeFocus
        controlRadius: resetCard.cardRadius
        // Inside the card: the page clips at its sides.
        offset: -Theme.focusRingWidth
    }

    MouseArea {
        id: resetMouse
        anchors.fill: parent
        hoverEnabled: true
        enabled: resetCard.clickable
        cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: resetCard.activated()
    }
}
