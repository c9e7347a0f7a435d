import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import appclient
import "storeModel.js" as StoreModel

// The store: the catalogue in group tabs, one section per plan with its duration options, the
// traffic-reset offer, the no-refund acknowledgement and the checkout drawer. The page keeps the
// state and the actions; the pieces it draws are files of their own beside it.
Item {
    id: storePage

    // ---- Host ----------------------------------------------------------------------------------
    property bool active: false
    property bool menuOpen: false

    // ---- Layout constants ----------------------------------------------------------------------
    readonly property int sectionSpacing: 14
    readonly property int cardRadius: 14
    readonly property int rowRadius: Theme.menuItemRadius
    readonly property int rowHeight: 64
    readonly property int controlHeight: 44
    readonly property int sectionTitleSize: Theme.emphasisFontSize
    readonly property int bodySize: Theme.bodyFontSize
    readonly property int metaSize: Theme.metaFontSize

    // ---- Catalogue model -----------------------------------------------------------------------
    property bool storePageReady: false
    property int catalogRevision: 0
    // The catalogue read once per revision: plan maps by index, index and signature by id.
    property var catalogTable: StoreModel.buildCatalogTable(0, null)
    readonly property int planPresentationRevision: presentationObject() ? subscriptionPresentation.revision : 0
    readonly property int purchaseEligibilityRevision: store.purchaseEligibilityRevision
    readonly property var catalogPlans: {
        catalogRevision
        purchaseEligibilityRevision
        return store.purchasablePlans()
    }
    readonly property var catalogGroups: {
        planPresentationRevision
        return buildCatalogGroups(catalogPlans, Translations.currentLanguage,
                                  store.hasActivePaidSubscription)
    }
    property string selectedCatalogGroupId: ""
    readonly property var selectedCatalogGroup: StoreModel.findGroup(catalogGroups, selectedCatalogGroupId) || ({})
    readonly property var selectedCatalogPlans: selectedCatalogGroup.plans || []
    property int selectedCatalogPlanId: 0
    readonly property var catalogPlanSections: {
        const language = Translations.currentLanguage
        return selectedCatalogPlans.map(function (plan) {
            return { "plan": plan, "label": localizedPlanName(plan.name),
                     "options": buildCatalogPlanOptions(plan, language) }
        })
    }
    readonly property var catalogPlanOptions: {
        let all = []
        for (let i = 0; i < catalogPlanSections.length; ++i)
            all = all.concat(catalogPlanSections[i].options)
        return all
    }
    readonly property bool catalogHasRestrictedPlans: {
        catalogRevision
        purchaseEligibilityRevision
        return hasRestrictedCatalogPlans()
    }
    property int selectedCheckoutPlanId: 0
    property int selectedPlanQuantity: 0
    property string checkoutPlanSignature: ""
    property int checkoutSelectionRevision: 0
    readonly property int selectedSubIndex: {
        catalogRevision
        return catalogIndexForId(selectedCheckoutPlanId)
    }
    readonly property var selectedSubscription: selectedSubIndex >= 0 ? catalogTable.plans[selectedSubIndex] : ({})
    readonly property var selectedPlanOptions: selectedSubIndex >= 0
                                               ? planOptionsFor(selectedSubscription, Translations.currentLanguage) : []
    readonly property var selectedPlanOption: {
        for (let i = 0; i < selectedPlanOptions.length; ++i) {
            if (Number(selectedPlanOptions[i].quantity) === selectedPlanQuantity)
                return selectedPlanOptions[i]
        }
        return {}
    }
    readonly property var selectedCatalogItem: selectedSubIndex < 0 ? ({}) : {
        "subscribe_index": selectedSubIndex,
        "subscribe_id": selectedCheckoutPlanId,
        "quantity": selectedPlanQuantity,
        "original_price": StoreModel.numberOr(selectedPlanOption.original_price, 0),
        "total_price": StoreModel.numberOr(selectedPlanOption.total_price, 0),
        "label": String(selectedPlanOption.label || "")
    }
    readonly property bool checkoutSelectionValid: {
        catalogRevision
        purchaseEligibilityRevision
        return validPlanSelection(selectedCheckoutPlanId, selectedPlanQuantity)
                && planSignature(selectedCheckoutPlanId) === checkoutPlanSignature
    }
    property int selectedPaymentIndex: -1
    readonly property string displayCurrencySymbol: StoreModel.displayCurrencySymbol(store.currencySymbol)
    property bool pendingPageRefresh: false
    property bool manualRefreshInProgress: false
    // Only the page in view veils the window: another page's section must stay usable while a
    // store load it did not ask for runs.
    readonly property bool showingPageLoading: active && !paymentOverlayOpen && !purchaseDrawer.opened
                                               && !previewLoading && !purchaseInProgress
                                               && !couponApplyInProgress
                                               && (manualRefreshInProgress
                                                   || (pendingPageRefresh && !store.hasStoreData)
                                                   || (store.isLoading && !store.hasStoreData
                                                       && !manualRefreshInProgress))

    // ---- Checkout state ------------------------------------------------------------------------
    property bool resetTrafficMode: false
    property var currentUserSubscription: ({})
    property bool resetTrafficOptionVisible: false
    readonly property real currentResetTrafficPrice: {
        catalogRevision
        return StoreModel.resetTrafficPrice(catalogTable, currentUserSubscription.subscribe_id,
                                            currentUserSubscription.replacement)
    }
    readonly property bool resetTrafficEligible: auth.isLoggedIn
                                                 && currentUserSubscription.can_reset_traffic === true
                                                 && currentResetTrafficPrice > 0
    readonly property bool canResetCurrentTraffic: resetTrafficOptionVisible && resetTrafficEligible
    property string pendingCheckoutMode: ""
    property bool hasOrderPreview: false
    property int checkoutPreviewRequestSerial: 0
    property int checkoutPreviewRevision: -1
    property int checkoutPreviewPaymentId: 0
    property string checkoutPreviewCoupon: ""
    property real checkoutPreviewPrice: 0
    property real checkoutPreviewAmount: 0
    property real checkoutPreviewDiscount: 0
    property real checkoutPreviewPlanDiscount: 0
    property real checkoutPreviewFee: 0
    readonly property int selectedPaymentId: {
        store.paymentMethodNames
        return StoreModel.numberOr(paymentMethodAt(selectedPaymentIndex).id, 0)
    }
    readonly property bool checkoutPreviewValid: hasOrderPreview
                                                 && checkoutPreviewRevision === checkoutSelectionRevision
                                                 && checkoutPreviewPaymentId === selectedPaymentId
                                                 && checkoutPreviewCoupon === appliedCoupon
    property bool previewLoading: false
    property bool couponApplyInProgress: false
    property bool purchaseInProgress: false
    property string appliedCoupon: ""
    property string drawerErrorMessage: ""
    readonly property real selectedPlanPrice: resetTrafficMode ? currentResetTrafficPrice
                                              : checkoutPreviewValid ? checkoutPreviewAmount
                                              : displayPriceForPlanItem(selectedCatalogItem)
    readonly property real displayedAmount: selectedPlanPrice
    readonly property real displayedOriginalPrice: resetTrafficMode ? currentResetTrafficPrice
                                                   : checkoutPreviewValid ? checkoutPreviewPrice
                                                   : originalPriceForPlanItem(selectedCatalogItem)
    readonly property real displayedDiscount: resetTrafficMode ? 0
                                              : checkoutPreviewValid ? checkoutPreviewDiscount : 0
    // The breakdown lists every line between the subtotal and the total, so that they add up:
    // the plan's own discount (the quote's, else the option's before and after), the coupon's,
    // and the payment fee the quote adds.
    readonly property real displayedPlanDiscount: resetTrafficMode ? 0
        : checkoutPreviewValid ? checkoutPreviewPlanDiscount
        : Math.max(0, Math.round((originalPriceForPlanItem(selectedCatalogItem)
                                  - displayPriceForPlanItem(selectedCatalogItem)) * 100) / 100)
    readonly property real displayedFee: resetTrafficMode ? 0
                                         : checkoutPreviewValid ? checkoutPreviewFee : 0
    readonly property bool hasBreakdownRows: !resetTrafficMode
                                             && (displayedDiscount > 0 || displayedPlanDiscount > 0
                                                 || displayedFee > 0)
    // A quote runs before its drawer is up: the window waits visibly and takes no other choice.
    readonly property bool showingQuoteVeil: active && (previewLoading || paymentFlow.quoteCallRunning)
                                             && !purchaseDrawer.visible && !paymentOverlayOpen

    // ---- Payment follow-up (StorePaymentFlow) --------------------------------------------------
    property alias paymentOverlayOpen: paymentFlow.paymentOverlayOpen
    property alias paymentState: paymentFlow.paymentState
    property alias paymentStatusDetail: paymentFlow.paymentStatusDetail
    property alias paymentOrderNo: paymentFlow.paymentOrderNo
    property alias paymentPollAttempts: paymentFlow.paymentPollAttempts
    readonly property alias paymentPollMaxAttempts: paymentFlow.paymentPollMaxAttempts
    property alias paymentPollIntervalMs: paymentFlow.paymentPollIntervalMs
    property alias paymentLinkCooldownDurationSeconds: paymentFlow.paymentLinkCooldownDurationSeconds
    property alias paymentLinkCooldownEndsAtMs: paymentFlow.paymentLinkCooldownEndsAtMs
    property alias paymentLinkCooldownSecondsRemaining: paymentFlow.paymentLinkCooldownSecondsRemaining
    readonly property alias paymentLinkCooldownActive: paymentFlow.paymentLinkCooldownActive
    readonly property alias paymentCheckoutLink: paymentFlow.paymentCheckoutLink

    // ---- Items the other pieces reach by name --------------------------------------------------
    readonly property alias storeScroll: storeScroll
    readonly property alias storeContent: storeScroll.storeContent
    readonly property alias storeErrorText: storeScroll.storeErrorText
    readonly property alias planTabsScroll: storeScroll.planTabsScroll
    readonly property alias purchaseDrawer: purchaseDrawer
    readonly property alias noRefundDialog: noRefundDialog
    readonly property alias noRefundUnderstandButton: noRefundDialog.understandButton
    readonly property alias deferredStoreRefreshTimer: deferredStoreRefreshTimer
    readonly property alias paymentPollTimer: paymentFlow.paymentPollTimer
    readonly property alias paymentLinkCooldownTimer: paymentFlow.paymentLinkCooldownTimer
    readonly property alias paymentOverlay: paymentOverlay
    readonly property alias storeFlash: storeFlash
    readonly property alias storePullToRefresh: storePullToRefresh

    // ---- Catalogue -----------------------------------------------------------------------------

    function presentationObject() {
        return typeof subscriptionPresentation !== "undefined" && subscriptionPresentation
               ? subscriptionPresentation : null
    }

    function refreshCatalogTable() {
        catalogTable = StoreModel.buildCatalogTable(store.subscriptionNames.length,
                                                    function (index) { return store.getSubscription(index) })
    }

    function buildCatalogGroups(plans, language, paidOwner) {
        const presentation = presentationObject()
        return StoreModel.buildCatalogGroups(plans, paidOwner, function (plan) {
            if (!presentation)
                return {}
            return presentation.storeGroup(StoreModel.textOf(plan.name),
                                           String(StoreModel.planIdOf(plan)), language)
        }, localizedPlanName)
    }

    function localizedPlanName(backendName) {
        planPresentationRevision
        const name = StoreModel.textOf(backendName)
        const presentation = presentationObject()
        return presentation ? StoreModel.textOf(presentation.storePlanName(name, Translations.currentLanguage))
                            : name
    }

    function catalogIndexForId(planId) { return StoreModel.catalogIndexIn(catalogTable, planId) }
    function groupContainsPlan(group, planId) { return StoreModel.groupContainsPlan(group, planId) }

    function planSignature(planId) {
        const id = StoreModel.numberOr(planId, 0)
        return catalogIndexForId(id) < 0 ? "" : catalogTable.signatureById[id]
    }

    function validPlanSelection(planId, quantity) {
        return auth.isLoggedIn && planId > 0 && quantity > 0 && store.canPurchasePlan(planId)
                && store.supportsPlanQuantity(planId, quantity)
    }

    function hasRestrictedCatalogPlans() {
        if (!auth.isLoggedIn || !store.hasPurchaseEligibility)
            return false
        const plans = catalogTable.plans
        for (let i = 0; i < plans.length; ++i) {
            const plan = plans[i]
            if (plan.show === true && plan.sell === true
                    && !store.canPurchasePlan(StoreModel.planIdOf(plan)))
                return true
        }
        return false
    }

    function selectionUnavailableMessage() {
        return Translations.t(store.hasPurchaseEligibility ? "store_plan_unavailable"
                                                           : "store_plan_verification_required")
    }

    function synchronizeCatalogSelection() {
        const groups = catalogGroups
        let group = StoreModel.findGroup(groups, selectedCatalogGroupId)
        if (!group) {
            for (let i = 0; i < groups.length && !group; ++i) {
                if (groupContainsPlan(groups[i], selectedCatalogPlanId))
                    group = groups[i]
            }
        }
        if (!group && groups.length > 0)
            group = groups[0]
        const groupId = group ? group.id : ""
        if (groupId !== selectedCatalogGroupId) {
            selectedCatalogGroupId = groupId
            storePage.planTabsScroll.contentX = 0
        }
        if (!group || !groupContainsPlan(group, selectedCatalogPlanId))
            selectedCatalogPlanId = group && group.plans.length > 0 ? StoreModel.planIdOf(group.plans[0]) : 0
        if (selectedCheckoutPlanId > 0 && !purchaseInProgress && !paymentOverlayOpen
                && (!validPlanSelection(selectedCheckoutPlanId, selectedPlanQuantity)
                    || planSignature(selectedCheckoutPlanId) !== checkoutPlanSignature)) {
            cancelPlanCheckout()
            storePage.storeErrorText.text = selectionUnavailableMessage()
        }
    }

    function selectCatalogGroup(groupId) {
        if (purchaseInProgress || paymentOverlayOpen || groupId === selectedCatalogGroupId)
            return
        const group = StoreModel.findGroup(catalogGroups, groupId)
        if (!group || group.plans.length === 0)
            return
        clearSelectedPlan()
        selectedCatalogGroupId = groupId
        selectedCatalogPlanId = StoreModel.planIdOf(group.plans[0])
        storePage.storeErrorText.text = ""
        storeScroll.contentY = 0
    }

    function selectPlanOption(item) {
        const planId = StoreModel.numberOr(item ? item.subscribe_id : 0, 0)
        const quantity = StoreModel.numberOr(item ? item.quantity : 0, 0)
        if (purchaseInProgress || paymentOverlayOpen)
            return
        if (!groupContainsPlan(selectedCatalogGroup, planId) || !validPlanSelection(planId, quantity)) {
            storePage.storeErrorText.text = selectionUnavailableMessage()
            return
        }
        clearSelectedPlan()
        selectedCatalogPlanId = planId
        selectedCheckoutPlanId = planId
        selectedPlanQuantity = quantity
        checkoutPlanSignature = planSignature(planId)
        storePage.storeErrorText.text = ""
        requestNoRefundConfirmation("plan")
    }

    function planQuantityLabel(quantity, rawUnitTime, language) {
        return Translations.planDuration(quantity, rawUnitTime, language)
    }
    function planOptionTitle(quantity, rawUnitTime, language) {
        return planQuantityLabel(quantity, rawUnitTime, language)
    }
    function planOptionsFor(subscription, language) {
        return StoreModel.planOptionsFor(subscription, function (quantity, unit) {
            return planOptionTitle(quantity, unit, language)
        })
    }
    function buildCatalogPlanOptions(sub, language) {
        return StoreModel.buildCatalogPlanOptions(sub, function (quantity, unit) {
            return planOptionTitle(quantity, unit, language)
        })
    }
    function bestValueQuantityFor(options) { return StoreModel.bestValueQuantityFor(options) }
    function isChineseLanguageCode(language) {
        return String(language || Translations.currentLanguage || "").toLowerCase().startsWith("zh")
    }

    function planSubLabel(item) {
        const index = catalogIndexForId(item ? item.subscribe_id : 0)
        const plan = index >= 0 ? catalogTable.plans[index] : {}
        const unit = StoreModel.textOf(plan.unit_time)
        const days = StoreModel.dayCount(unit, item ? item.quantity : 0)
        const language = Translations.currentLanguage
        return planQuantityLabel(item ? item.quantity : 0, unit, language) + " · "
                + displayCurrencySymbol + StoreModel.perDayPriceText(displayPriceForPlanItem(item), days)
                + (isChineseLanguageCode(language) ? " / 天" : " / day")
    }

    function formatTrafficBytes(bytes) { return StoreModel.formatTrafficBytes(bytes, Translations.t) }
    function deviceLimitLabel(limit) { return StoreModel.deviceLimitLabel(limit, Translations.t) }
    function trafficAllowanceLabel(subscription) {
        return StoreModel.trafficAllowanceLabel(subscription, Translations.t)
    }
    function planCapacityLabel(sub) { return StoreModel.planCapacityLabel(sub, Translations.t) }
    function displayPriceForPlanItem(item) { return StoreModel.displayPriceForPlanItem(item) }
    function originalPriceForPlanItem(item) { return StoreModel.originalPriceForPlanItem(item) }
    function hasBackendDiscountForPlanItem(item) { return StoreModel.hasBackendDiscountForPlanItem(item) }
    function formatPrice(value) { return StoreModel.formatMoney(displayCurrencySymbol, value) }

    function rowBackground(isActive, isHovered, isDown) {
        return isActive ? Theme.activeBackgroundColor
                        : (isHovered || isDown) ? Theme.hoverBackgroundColor : "transparent"
    }

    function paymentMethodAt(index) { return index >= 0 ? store.getPaymentMethod(index) : ({}) }

    function applyPaymentDefault() {
        selectedPaymentIndex = StoreModel.defaultPaymentIndex(selectedPaymentIndex,
                                                              store.paymentMethodNames.length)
    }

    // ---- Loading -------------------------------------------------------------------------------

    function ensureStoreDataLoaded() {
        const presentation = presentationObject()
        if (presentation)
            presentation.ensureLoaded()
        if (!auth.isLoggedIn) {
            pendingPageRefresh = false
            storePage.storeErrorText.text = ""
            return
        }
        if (!store.hasPurchaseEligibility)
            subscribeHandler.ensureNodesLoaded()
        synchronizeCatalogSelection()
        if (store.hasStoreData) {
            pendingPageRefresh = false
            return
        }
        pendingPageRefresh = true
        deferredStoreRefreshTimer.restart()
    }

    function refreshStoreData(force) {
        pendingPageRefresh = false
        if (!auth.isLoggedIn) {
            storePage.storeErrorText.text = ""
            return
        }
        if (force === true)
            store.refreshStoreData()
        else
            store.ensureStoreData()
    }

    function manualRefreshStoreData() {
        if (!auth.isLoggedIn || manualRefreshInProgress)
            return
        manualRefreshInProgress = true
        pendingPageRefresh = false
        Qt.callLater(function () {
            if (!storePage.manualRefreshInProgress)
                return
            subscribeHandler.fetchNodes()
            if (!store.refreshStoreData())
                storePage.manualRefreshInProgress = false
        })
    }

    // ---- Checkout choice -----------------------------------------------------------------------

    function syncCurrentUserSubscription() {
        const next = subscribeHandler.subscriptionCount > 0 ? subscribeHandler.getSubscription(0) : {}
        if (resetTrafficMode && !purchaseInProgress && !paymentOverlayOpen
                && StoreModel.textOf(currentUserSubscription.id_string) !== StoreModel.textOf(next.id_string))
            cancelPlanCheckout()
        currentUserSubscription = next
        resetTrafficOptionVisible = auth.isLoggedIn && next.can_reset_traffic === true
                && StoreModel.resetTrafficPrice(catalogTable, next.subscribe_id, next.replacement) > 0
        if (!canResetCurrentTraffic && resetTrafficMode && !purchaseInProgress && !paymentOverlayOpen)
            cancelPlanCheckout()
    }

    function resetTrafficPriceForCurrentSubscription(subscriptionCount, subscribeId, fallbackPrice) {
        const target = StoreModel.numberOr(subscribeId, 0)
        if (target > 0) {
            for (let i = 0; i < subscriptionCount; ++i) {
                const plan = i < catalogTable.plans.length ? catalogTable.plans[i] : store.getSubscription(i)
                if (StoreModel.planIdOf(plan) !== target)
                    continue
                const price = StoreModel.numberOr(plan.replacement, 0)
                if (price > 0)
                    return price
                break
            }
        }
        return StoreModel.numberOr(fallbackPrice, 0)
    }

    function clearSelectedPlan() {
        resetTrafficMode = false
        selectedCheckoutPlanId = 0
        selectedPlanQuantity = 0
        checkoutPlanSignature = ""
        checkoutSelectionRevision += 1
        checkoutPreviewRequestSerial += 1
        checkoutPreviewRevision = -1
        pendingCheckoutMode = ""
        hasOrderPreview = false
        previewLoading = false
        couponApplyInProgress = false
        appliedCoupon = ""
        drawerErrorMessage = ""
        purchaseDrawer.resetCoupon()
    }

    function cancelPlanCheckout() {
        noRefundDialog.close()
        purchaseDrawer.close()
        clearSelectedPlan()
    }

    function choiceStillValid(mode) {
        return mode === "reset" ? canResetCurrentTraffic : checkoutSelectionValid
    }

    function requestNoRefundConfirmation(mode) {
        if (!choiceStillValid(mode)) {
            storePage.storeErrorText.text = selectionUnavailableMessage()
            return
        }
        pendingCheckoutMode = mode
        noRefundDialog.open()
    }

    function proceedAfterNoRefundConfirmation() {
        // The sheet answers the acknowledgement, though it opens after the quote's reply.
        const action = UserInput.action()
        const mode = pendingCheckoutMode
        const revision = checkoutSelectionRevision
        pendingCheckoutMode = ""
        noRefundDialog.close()
        if (!choiceStillValid(mode)) {
            cancelPlanCheckout()
            storePage.storeErrorText.text = selectionUnavailableMessage()
            return
        }
        if (mode === "plan" && selectedPaymentIndex >= 0)
            refreshOrderPreview()
        if (active && auth.isLoggedIn && checkoutSelectionRevision === revision && choiceStillValid(mode))
            UserInput.answer(action, function () { purchaseDrawer.open() })
    }

    function openResetTrafficCheckout() {
        if (!canResetCurrentTraffic || selectedPaymentIndex < 0)
            return
        clearSelectedPlan()
        resetTrafficMode = true
        hasOrderPreview = false
        previewLoading = false
        couponApplyInProgress = false
        appliedCoupon = ""
        drawerErrorMessage = ""
        purchaseDrawer.resetCoupon()
        storePage.storeErrorText.text = ""
        requestNoRefundConfirmation("reset")
    }

    // ---- Order side (StorePaymentFlow) ---------------------------------------------------------

    function refreshOrderPreview(coupon, applyingCoupon) { paymentFlow.refreshOrderPreview(coupon, applyingCoupon) }
    function applyCoupon(coupon) { paymentFlow.applyCoupon(coupon) }
    function localizedCouponError(raw) { return paymentFlow.localizedCouponError(raw) }
    function paymentKey(paymentMethod) { return paymentFlow.paymentKey(paymentMethod) }
    function shouldUseAndroidJumpCheckout(paymentMethod) { return paymentFlow.shouldUseAndroidJumpCheckout(paymentMethod) }
    function checkoutDeviceForPayment(paymentMethod) { return paymentFlow.checkoutDeviceForPayment(paymentMethod) }
    function checkoutUrlForPlatform(checkoutUrl, checkoutType, payUrl, qrCode, urlScheme) {
        return paymentFlow.checkoutUrlForPlatform(checkoutUrl, checkoutType, payUrl, qrCode, urlScheme)
    }
    function refreshPaymentLinkCooldown() { paymentFlow.refreshPaymentLinkCooldown() }
    function startPaymentLinkCooldown() { paymentFlow.startPaymentLinkCooldown() }
    function showAuthExpiredFlash(message) { paymentFlow.showAuthExpiredFlash(message) }
    function showConnectionRestartFlash() { paymentFlow.showConnectionRestartFlash() }
    function showPaymentOverlay(state, detail) { paymentFlow.showPaymentOverlay(state, detail) }
    function resetPaymentOverlay() { paymentFlow.resetPaymentOverlay() }
    function pollPaymentStatus() { paymentFlow.pollPaymentStatus() }
    function finishPaymentSuccess() { paymentFlow.finishPaymentSuccess() }
    function returnToStoreFromPayment() { paymentFlow.returnToStoreFromPayment() }
    function paymentOverlayIsTerminal() { return paymentFlow.paymentOverlayIsTerminal() }
    function paymentOverlayTitle() { return paymentFlow.paymentOverlayTitle() }
    function paymentOverlayMessage() { return paymentFlow.paymentOverlayMessage() }

    // ---- Lifecycle -----------------------------------------------------------------------------

    Component.onCompleted: {
        refreshCatalogTable()
        applyPaymentDefault()
        storePageReady = true
        syncCurrentUserSubscription()
        synchronizeCatalogSelection()
        if (active)
            ensureStoreDataLoaded()
    }

    onActiveChanged: {
        if (active) {
            syncCurrentUserSubscription()
            if (paymentOverlayOpen) {
                if (paymentState === "waiting")
                    paymentPollTimer.restart()
                return
            }
            clearSelectedPlan()
            ensureStoreDataLoaded()
            return
        }
        deferredStoreRefreshTimer.stop()
        pendingPageRefresh = false
        manualRefreshInProgress = false
        pendingCheckoutMode = ""
        noRefundDialog.close()
        purchaseDrawer.close()
        if (paymentOverlayOpen) {
            if (paymentState === "waiting")
                paymentPollTimer.stop()
        } else if (paymentState !== "success" && paymentState !== "failed" && paymentState !== "timeout") {
            resetPaymentOverlay()
        }
    }

    onMenuOpenChanged: {
        if (paymentState !== "waiting")
            return
        if (menuOpen)
            paymentPollTimer.stop()
        else if (active && paymentOverlayOpen)
            paymentPollTimer.restart()
    }
    onPurchaseEligibilityRevisionChanged: if (storePageReady) synchronizeCatalogSelection()
    onCatalogGroupsChanged: if (storePageReady) synchronizeCatalogSelection()

    Connections {
        target: auth
        function onIsLoggedInChanged() {
            if (auth.isLoggedIn)
                return
            storePage.cancelPlanCheckout()
            storePage.selectedCatalogPlanId = 0
            storePage.selectedCatalogGroupId = ""
            storePage.pendingPageRefresh = false
            storePage.manualRefreshInProgress = false
            storePage.pendingCheckoutMode = ""
            noRefundDialog.close()
            storePage.resetTrafficOptionVisible = false
            storePage.currentUserSubscription = {}
            paymentFlow.paidFollowedOrders = []
        }
        function onLoginSucceeded() { if (storePage.active) storePage.ensureStoreDataLoaded() }
        function onSessionRestored() { if (storePage.active) storePage.ensureStoreDataLoaded() }
    }

    Connections {
        target: store
        function onSubscriptionsChanged() {
            // Emptied first: raising the revision already re-synchronises the choice through
            // onCatalogGroupsChanged, which may report a choice it cancelled.
            storePage.storeErrorText.text = ""
            storePage.refreshCatalogTable()
            storePage.catalogRevision += 1
            storePage.manualRefreshInProgress = false
            storePage.synchronizeCatalogSelection()
        }
        function onPaymentMethodsChanged() {
            storePage.manualRefreshInProgress = false
            storePage.applyPaymentDefault()
            if (purchaseDrawer.opened && !storePage.resetTrafficMode && !storePage.previewLoading
                    && !storePage.purchaseInProgress) {
                storePage.hasOrderPreview = false
                storePage.refreshOrderPreview()
            }
        }
        function onStoreDataChanged() {
            if (!storePage.active)
                return
            storePage.pendingPageRefresh = false
            storePage.manualRefreshInProgress = false
        }
        function onOperationFailed(error) { paymentFlow.handleOperationFailed(error) }
        function onOrderCreated(orderNo) { paymentFlow.handleOrderCreated(orderNo) }
        function onCheckoutReady(checkoutUrl, checkoutType, payUrl, qrCode, urlScheme) {
            paymentFlow.handleCheckoutReady(checkoutUrl, checkoutType, payUrl, qrCode, urlScheme)
        }
        function onBalanceCheckoutCompleted(orderNo) { paymentFlow.handleBalanceCheckoutCompleted(orderNo) }
        function onOrderStatusUpdated(orderNo, status) { paymentFlow.handleOrderStatusUpdated(orderNo, status) }
        function onOrderStatusFailed(orderNo, error) { paymentFlow.handleOrderStatusFailed(orderNo, error) }
        function onFollowedOrderPaid(orderNo) { paymentFlow.handleFollowedOrderPaid(orderNo) }
    }

    Connections {
        target: subscribeHandler
        function onSubscriptionsChanged() { storePage.syncCurrentUserSubscription() }
    }

    Timer {
        id: deferredStoreRefreshTimer
        interval: 280
        onTriggered: {
            if (storePage.active && !storePage.menuOpen && !storePage.paymentOverlayOpen)
                storePage.refreshStoreData()
            else
                storePage.pendingPageRefresh = false
        }
    }

    StorePaymentFlow {
        id: paymentFlow
        objectName: "paymentFlow"
        page: storePage
    }

    // ---- View ----------------------------------------------------------------------------------

    StoreCatalogView {
        id: storeScroll
        anchors.fill: parent
        page: storePage
    }
    // Tab brings each tab, offer and plan row into view.
    FocusInView { flickable: storeScroll }

    PullToRefresh {
        id: storePullToRefresh
        objectName: "storePullToRefresh"
        targetFlickable: storeScroll
        enabled: storePage.active && auth.isLoggedIn && !storePage.menuOpen
                 && !storePage.paymentOverlayOpen && !noRefundDialog.opened && !purchaseDrawer.opened
                 && !storePage.previewLoading && !storePage.purchaseInProgress
                 && !storePage.couponApplyInProgress && !storePage.showingPageLoading
        refreshing: storePage.manualRefreshInProgress && store.isLoading
        onRefreshRequested: storePage.manualRefreshStoreData()
    }

    PageLoadingOverlay {
        objectName: "storeLoadingOverlay"
        active: storePage.showingPageLoading || storePage.showingQuoteVeil
    }

    FlashMessage {
        id: storeFlash
        objectName: "storeFlash"
        anchors.horizontalCenter: parent.horizontalCenter
        z: 90
    }

    PlanCheckoutDrawer {
        id: purchaseDrawer
        objectName: "purchaseDrawer"
        parent: storePage.Window.window ? storePage.Window.window.contentItem : storePage
        pointsMode: false
        couponEnabled: !storePage.resetTrafficMode
        planTitle: storePage.resetTrafficMode
                   ? Translations.t("reset_traffic_title")
                   : storePage.localizedPlanName(storePage.selectedSubscription.name) + " · "
                     + (String(storePage.selectedPlanOption.label || "") || Translations.t("purchase"))
        planSubtitle: storePage.formatPrice(storePage.selectedPlanPrice)
        selectedPaymentIndex: storePage.selectedPaymentIndex
        previewLoading: storePage.previewLoading
        displayedOriginalPrice: storePage.displayedOriginalPrice
        displayedDiscount: storePage.displayedDiscount
        displayedPlanDiscount: storePage.displayedPlanDiscount
        displayedFee: storePage.displayedFee
        displayedAmount: storePage.displayedAmount
        hasBreakdownRows: storePage.hasBreakdownRows
        currencySymbol: storePage.displayCurrencySymbol
        actionInProgress: storePage.purchaseInProgress
        errorMessage: storePage.drawerErrorMessage
        interactiveEnabled: storePage.active
        canSubmit: storePage.selectedPaymentIndex >= 0 && !storePage.paymentLinkCooldownActive
                   && !storePage.previewLoading && !storePage.couponApplyInProgress
                   && (storePage.resetTrafficMode ? storePage.canResetCurrentTraffic
                                                  : storePage.checkoutSelectionValid
                                                    && storePage.checkoutPreviewValid)
        actionText: storePage.paymentLinkCooldownActive
                    ? Translations.t("payment_link_cooldown").replace(
                          "%1", String(storePage.paymentLinkCooldownSecondsRemaining))
                    : Translations.t("purchase")
        onOpened: {
            storePage.refreshPaymentLinkCooldown()
            storePage.storeErrorText.text = ""
        }
        onPaymentSelected: function (index) { paymentFlow.selectPaymentFromDrawer(index) }
        onCouponApplyRequested: function (coupon) { storePage.applyCoupon(coupon) }
        onErrorClearRequested: storePage.drawerErrorMessage = ""
        onSubmitRequested: paymentFlow.submitPurchase()
    }

    NoRefundDialog {
        id: noRefundDialog
        parent: storePage.Window.window ? storePage.Window.window.contentItem : storePage
        sectionTitleSize: storePage.sectionTitleSize
        bodySize: storePage.bodySize
        controlHeight: storePage.controlHeight
        onAcknowledged: storePage.proceedAfterNoRefundConfirmation()
        // Dismissed without the acknowledgement (Escape): the choice it asked about is dropped,
        // the plan row's check with it.
        onClosed: {
            if (storePage.pendingCheckoutMode === "reset")
                storePage.resetTrafficMode = false
            else if (storePage.pendingCheckoutMode === "plan")
                storePage.clearSelectedPlan()
            storePage.pendingCheckoutMode = ""
        }
    }

    PaymentOverlay {
        id: paymentOverlay
        parent: storePage.Window.window ? storePage.Window.window.contentItem : storePage
        open: storePage.paymentOverlayOpen
        paymentState: storePage.paymentState
        title: storePage.paymentOverlayTitle()
        message: storePage.paymentOverlayMessage()
        orderNo: storePage.paymentOrderNo
        checkoutLink: paymentFlow.paymentCheckoutLink
        onReturnRequested: storePage.returnToStoreFromPayment()
        onOkRequested: storePage.resetPaymentOverlay()
    }
}
