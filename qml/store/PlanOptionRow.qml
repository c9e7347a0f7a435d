import QtQuick
import appclient

// One duration option of a plan: duration with the best-value pill, the per-day sub-label, the
// price (struck pre-discount price under it) and the radio mark. A click selects it.
Item {
    id: planRow

    property var item: ({})
    required property var page
    property bool first: false
    property bool last: false
    property string badgeLabel
    readonly property bool selected: Number(item.subscribe_id) === page.selectedCheckoutPlanId
                                     && Number(item.quantity) === page.selectedPlanQuantity
    readonly property color fill: page.rowBackground(selected, planMouse.containsMouse,
                                                     planMouse.pressed)
    readonly property int cornerRadius: page.cardRadius

    objectName: "storePlanOption-" + item.subscribe_id + "-" + item.quantity

    // Rounded only on the card's outer corners: a rounded fill, with square fillers over the
    // corners that stay square.
    Rectangle {
        objectName: "rowFill"
        anchors.fill: parent
        radius: (planRow.first || planRow.last) ? planRow.cornerRadius : 0
        color: planRow.fill
    }
    Rectangle {
        visible: planRow.first && !planRow.last
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: parent.height / 2
        color: planRow.fill
    }
    Rectangle {
        visible: planRow.last && !planRow.first
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: parent.height / 2
        color: planRow.fill
    }

    Rectangle {
        visible: !planRow.first
        width: parent.width
        height: 1
        color: Theme.dividerColor
    }

    Item {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16

        Column {
            anchors.left: parent.left
            anchors.right: rightPart.left
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 3

            Row {
                width: parent.width
                spacing: 6

                Text {
                    objectName: "planRowTitle"
                    width: Math.min(implicitWidth, parent.width - (pill.visible ? pill.width + 6 : 0))
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: Theme.textColor
                    font.pixelSize: planRow.page.bodySize
                    font.weight: Theme.emphasisFontWeight
                    text: String(planRow.item.label || "")
                }
                Rectangle {
                    id: pill
                    objectName: "bestValuePill"
                    visible: planRow.badgeLabel !== ""
                    anchors.verticalCenter: parent.verticalCenter
                    height: 18
                    radius: 9
                    width: pillText.implicitWidth + 10
                    color: Theme.accentColor

                    Text {
                        id: pillText
                        objectName: "pillText"
                        anchors.centerIn: parent
                        textFormat: Text.PlainText
                        font.pixelSize: 9
                        font.weight: Theme.emphasisFontWeight
                        color: Theme.darkMode ? "#0b1322" : "white"
                        text: planRow.badgeLabel
                    }
                }
            }
            Text {
                objectName: "planRowSubLabel"
                width: parent.width
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: Theme.mutedTextColor
                font.pixelSize: planRow.page.metaSize
                text: planRow.page.planSubLabel(planRow.item)
            }
        }

        Row {
            id: rightPart
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            spacing: 12

            Column {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 1

                Text {
                    objectName: "planRowPrice"
                    anchors.right: parent.right
                    textFormat: Text.PlainText
                    color: Theme.textColor
                    font.pixelSize: planRow.page.bodySize
                    font.weight: Theme.strongFontWeight
                    text: planRow.page.formatPrice(planRow.page.displayPriceForPlanItem(planRow.item))
                }
                Text {
                    objectName: "planRowOriginalPrice"
                    visible: planRow.page.hasBackendDiscountForPlanItem(planRow.item)
                    anchors.right: parent.right
                    textFormat: Text.PlainText
                    font.strikeout: true
                    color: Theme.mutedTextColor
                    font.pixelSize: planRow.page.metaSize
                    text: planRow.page.formatPrice(planRow.page.originalPriceForPlanItem(planRow.item))
                }
            }

            Rectangle {
                objectName: "planRowRadio"
                width: 24
                height: 24
                radius: 12
                anchors.verticalCenter: parent.verticalCenter
                border.width: 1.5
                border.color: planRow.selected ? Theme.accentColor : Theme.dividerColor
                color: planRow.selected ? Theme.accentColor : "transparent"

                AppIcon {
                    anchors.centerIn: parent
                    width: 13
                    height: 13
                    visible: planRow.selected
                    source: "qrc:/icons/check.svg"
                    tint: "white"
                }
            }
        }
    }

    // Tab reaches the row (a click never focuses it); Return, Enter or Space selects it as a
    // click does.
    activeFocusOnTab: true
    Keys.onReturnPressed: planRow.page.selectPlanOption(planRow.item)
    Keys.onEnterPressed: planRow.page.selectPlanOption(planRow.item)
    Keys.onSpacePressed: planRow.page.selectPlanOption(planRow.item)

    FocusRing {
        shown: planRow.activeFocus
        controlRadius: planRow.cornerRadius
        // Inside the row: the rows of a card touch.
        offset: -Theme.focusRingWidth
    }

    MouseArea {
        id: planMouse
        objectName: "planMouse"
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: planRow.page.selectPlanOption(planRow.item)
    }
}
