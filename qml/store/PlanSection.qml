import QtQuick
import appclient
import "storeModel.js" as StoreModel

// One plan of the selected group: its title, a card with one row per duration option and the
// plan's capacity line. The page supplies the texts through its functions.
Column {
    id: planSection

    // {plan, label, options} of the page's catalogPlanSections.
    property var section: ({})
    required property var page
    readonly property var options: section && section.options ? section.options : []
    readonly property int bestValueQuantity: StoreModel.bestValueQuantityFor(options)

    objectName: "storePlanSection-" + (section && section.plan ? section.plan.id : "")
    spacing: page.sectionSpacing

    Text {
        objectName: "storePlanSectionTitle"
        visible: !store.hasActivePaidSubscription
        x: 4
        width: parent.width - 8
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.textColor
        font.pixelSize: planSection.page.sectionTitleSize
        font.weight: Theme.emphasisFontWeight
        text: String(planSection.section.label || "")
    }

    Rectangle {
        id: plansFrame
        objectName: "plansCard"
        visible: planSection.options.length > 0
        width: parent.width
        height: plansColumn.height
        radius: planSection.page.cardRadius
        color: Theme.surfaceColor
        clip: true

        Column {
            id: plansColumn
            width: parent.width

            Repeater {
                model: planSection.options
                delegate: PlanOptionRow {
                    id: planRow
                    required property var modelData
                    required property int index
                    width: plansColumn.width
                    height: planSection.page.rowHeight
                    item: planRow.modelData
                    page: planSection.page
                    first: planRow.index === 0
                    last: planRow.index === planSection.options.length - 1
                    badgeLabel: Number(planRow.modelData.quantity) === planSection.bestValueQuantity
                                ? Translations.t("store_best_value") : ""
                }
            }
        }

        Rectangle {
            anchors.fill: parent
            radius: planSection.page.cardRadius
            color: "transparent"
            border.width: 1
            border.color: Theme.dividerColor
        }
    }

    Text {
        objectName: "storePlanCapacity"
        visible: text !== ""
        x: 4
        width: parent.width - 8
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        color: Theme.textColor
        font.pixelSize: planSection.page.bodySize
        text: planSection.page.planCapacityLabel(planSection.section.plan)
    }
}
