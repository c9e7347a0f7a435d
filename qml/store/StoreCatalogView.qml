import QtQuick
import QtQuick.Layouts
import appclient
import "storeModel.js" as StoreModel

// The store's scrolling column: error line, traffic-reset offer, plans heading, group tabs, group
// description, catalogue notice, the plan sections and the no-refund note. Everything it shows
// is bound to the page's state; its clicks call page functions.
Flickable {
    id: catalogView

    required property var page
    readonly property alias storeContent: storeContent
    readonly property alias storeErrorText: storeErrorText
    readonly property alias planTabsScroll: planTabsScroll

    objectName: "storeScroll"
    clip: true
    contentWidth: width
    contentHeight: storeContent.implicitHeight
    boundsBehavior: Flickable.DragOverBounds

    ColumnLayout {
        id: storeContent
        objectName: "storeContent"
        width: catalogView.width
        spacing: catalogView.page.sectionSpacing

        Text {
            id: storeErrorText
            objectName: "storeErrorText"
            Layout.fillWidth: true
            visible: text !== "" && !catalogView.page.purchaseDrawer.opened
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            color: Theme.dangerColor
            font.pixelSize: catalogView.page.metaSize
        }

        StoreHeading {
            visible: catalogView.page.canResetCurrentTraffic
            text: Translations.t("reset_traffic")
            font.pixelSize: catalogView.page.sectionTitleSize
        }

        ResetTrafficCard {
            Layout.fillWidth: true
            visible: catalogView.page.canResetCurrentTraffic
            cardRadius: catalogView.page.cardRadius
            bodySize: catalogView.page.bodySize
            metaSize: catalogView.page.metaSize
            priceText: catalogView.page.formatPrice(catalogView.page.currentResetTrafficPrice)
            selected: catalogView.page.resetTrafficMode
            clickable: catalogView.page.selectedPaymentIndex >= 0
            onActivated: catalogView.page.openResetTrafficCheckout()
        }

        StoreHeading {
            text: Translations.t("available_plans")
            font.pixelSize: catalogView.page.sectionTitleSize
        }

        PlanTabStrip {
            id: planTabsScroll
            Layout.fillWidth: true
            Layout.preferredHeight: 52
            visible: catalogView.page.catalogGroups.length > 1 && !store.hasActivePaidSubscription
            groups: catalogView.page.catalogGroups
            selectedGroupId: catalogView.page.selectedCatalogGroupId
            tabsEnabled: !catalogView.page.purchaseInProgress && !catalogView.page.paymentOverlayOpen
            rowRadius: catalogView.page.rowRadius
            bodySize: catalogView.page.bodySize
            onGroupClicked: function (groupId) { catalogView.page.selectCatalogGroup(groupId) }
        }

        Text {
            objectName: "storeGroupDescription"
            Layout.fillWidth: true
            Layout.leftMargin: 4
            Layout.rightMargin: 4
            visible: !store.hasActivePaidSubscription && text !== ""
            textFormat: Text.PlainText
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            color: Theme.mutedTextColor
            font.pixelSize: catalogView.page.bodySize
            // Bounded: a presentation document may give megabytes, and every emoji in it costs
            // a picture's layout.
            text: richTextSanitizer.description(
                      StoreModel.textOf(catalogView.page.selectedCatalogGroup.description))
        }

        Text {
            objectName: "storeCatalogNotice"
            Layout.fillWidth: true
            Layout.leftMargin: 4
            Layout.rightMargin: 4
            visible: !catalogView.page.showingPageLoading
                     && (catalogView.page.catalogHasRestrictedPlans || catalogView.page.catalogPlans.length === 0)
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            color: Theme.mutedTextColor
            font.pixelSize: catalogView.page.metaSize
            text: !store.hasPurchaseEligibility ? Translations.t("store_plan_verification_required")
                  : catalogView.page.catalogHasRestrictedPlans ? Translations.t("store_plan_restricted")
                  : Translations.t("store_plan_unavailable")
        }

        Repeater {
            model: catalogView.page.catalogPlanSections
            delegate: PlanSection {
                id: planSection
                required property var modelData
                Layout.fillWidth: true
                section: planSection.modelData
                page: catalogView.page
            }
        }

        Text {
            objectName: "storeNoRefundNote"
            Layout.fillWidth: true
            Layout.leftMargin: 8
            Layout.rightMargin: 8
            visible: catalogView.page.catalogPlanOptions.length > 0
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            color: Theme.mutedTextColor
            font.pixelSize: catalogView.page.metaSize
            text: Translations.t("no_refund_short")
        }

        Item {
            Layout.preferredHeight: 8
        }
    }
}

