import QtQuick
import appclient
import "storeModel.js" as StoreModel

// The store's order side: the price quote, the order and its checkout, the choice of the payment
// link and its cooldown, the payment overlay's state and the follow-up of the payment, and where
// each store failure is shown. The page holds the checkout choice; this holds what follows it.
Item {
    id: paymentFlow

    required property var page

    property bool paymentOverlayOpen: false
    property string paymentState: "idle"
    property string paymentStatusDetail: ""
    property string paymentOrderNo: ""
    property int paymentPollAttempts: 0
    readonly property int paymentPollMaxAttempts: 100
    // Test hooks: the product keeps 3000 ms and 30 s.
    property int paymentPollIntervalMs: 3000
    property int paymentLinkCooldownDurationSeconds: 30
    property real paymentLinkCooldownEndsAtMs: 0
    property int paymentLinkCooldownSecondsRemaining: 0
    readonly property bool paymentLinkCooldownActive: paymentLinkCooldownSecondsRemaining > 0
    // The checkout link of the awaited payment when the desktop could not open it: shown to be
    // opened by hand ("" when the page was opened).
    property string paymentCheckoutLink: ""
    // The checkout link handed to the browser for the order the cover waits for, until the cover
    // lets that order go: the desktop's opener may say only later that it did not open it.
    property string checkoutLinkOpening: ""
    readonly property LinkOpener checkoutLinks: LinkOpener {
        onNotOpened: function (address) {
            if (address === paymentFlow.checkoutLinkOpening && paymentFlow.paymentOverlayOpen
                    && (paymentFlow.paymentState === "opening" || paymentFlow.paymentState === "waiting"))
                paymentFlow.paymentCheckoutLink = address
        }
    }
    // Set when the running order call's outcome has been shown (a failure, a link, a completion).
    property bool purchaseOutcomeReported: false
    // A quote call of the store under way, whichever choice asked for it: clearing the choice
    // does not end the call, and the store refuses a second quote, without a word, until it has.
    property bool quoteCallRunning: false
    // The preview a newer choice asked for while that call ran: {serial, coupon, applying}.
    property var queuedPreview: null
    // Orders the store follows in the background that it reported paid while the cover was busy
    // with another order's call or outcome: told, oldest first, once the cover is free.
    property var paidFollowedOrders: []
    readonly property alias paymentPollTimer: paymentPollTimer
    readonly property alias paymentLinkCooldownTimer: paymentLinkCooldownTimer

    visible: false

    onPaymentOverlayOpenChanged: if (paidFollowedOrders.length > 0) Qt.callLater(tellFollowedPayment)
    onPaymentStateChanged: if (paidFollowedOrders.length > 0) Qt.callLater(tellFollowedPayment)

    Timer {
        id: paymentPollTimer
        interval: paymentFlow.paymentPollIntervalMs
        repeat: true
        onTriggered: paymentFlow.pollPaymentStatus()
    }

    Timer {
        id: paymentLinkCooldownTimer
        interval: 1000
        repeat: true
        onTriggered: paymentFlow.refreshPaymentLinkCooldown()
    }

    function refreshOrderPreview(coupon, applyingCoupon) {
        if (page.resetTrafficMode || page.previewLoading || page.purchaseInProgress || !page.checkoutSelectionValid
                || page.selectedPaymentIndex < 0)
            return
        const paymentId = StoreModel.numberOr(page.paymentMethodAt(page.selectedPaymentIndex).id, 0)
        if (paymentId <= 0) {
            page.hasOrderPreview = false
            return
        }
        const quoted = coupon === undefined ? page.appliedCoupon : StoreModel.textOf(coupon)
        const planId = page.selectedCheckoutPlanId
        const quantity = page.selectedPlanQuantity
        const revision = page.checkoutSelectionRevision
        page.checkoutPreviewRequestSerial += 1
        const serial = page.checkoutPreviewRequestSerial
        page.couponApplyInProgress = applyingCoupon === true
        page.drawerErrorMessage = ""
        page.previewLoading = true
        if (quoteCallRunning) {
            // Asked again once the running call is back; meanwhile the drawer shows it waiting.
            queuedPreview = { "serial": serial, "coupon": quoted, "applying": applyingCoupon === true }
            return
        }
        quoteCallRunning = true
        const quotedOk = store.preCreateOrder(planId, quantity, paymentId, quoted)
        quoteCallRunning = false
        // A choice cleared or replaced meanwhile owns the flags now.
        if (serial !== page.checkoutPreviewRequestSerial || revision !== page.checkoutSelectionRevision) {
            runQueuedPreview()
            return
        }
        page.previewLoading = false
        page.couponApplyInProgress = false
        if (!page.checkoutSelectionValid
                || StoreModel.numberOr(page.paymentMethodAt(page.selectedPaymentIndex).id, 0) !== paymentId) {
            page.hasOrderPreview = false
            return
        }
        if (!quotedOk)
            return
        // Read right after the call: another quote may have moved the store's values since.
        page.checkoutPreviewPrice = store.calculatedPrice
        page.checkoutPreviewAmount = store.calculatedAmount
        page.checkoutPreviewDiscount = store.couponDiscount
        page.checkoutPreviewPlanDiscount = store.planDiscount
        page.checkoutPreviewFee = store.feeAmount
        page.checkoutPreviewRevision = revision
        page.checkoutPreviewPaymentId = paymentId
        page.checkoutPreviewCoupon = quoted
        page.appliedCoupon = quoted
        page.hasOrderPreview = true
        page.storeErrorText.text = ""
        page.drawerErrorMessage = ""
    }

    function runQueuedPreview() {
        const queued = queuedPreview
        queuedPreview = null
        // A choice cleared since it was queued has reset the flags itself.
        if (!queued || queued.serial !== page.checkoutPreviewRequestSerial)
            return
        page.previewLoading = false
        page.couponApplyInProgress = false
        refreshOrderPreview(queued.coupon, queued.applying)
    }

    function applyCoupon(coupon) { refreshOrderPreview(StoreModel.textOf(coupon).trim(), true) }

    function paymentKey(paymentMethod) { return StoreModel.paymentKey(paymentMethod) }
    function shouldUseAndroidJumpCheckout(paymentMethod) {
        const kind = paymentKey(paymentMethod)
        return Qt.platform.os === "android" && (kind === "wechat" || kind === "alipay")
    }
    function checkoutDeviceForPayment(paymentMethod) {
        return shouldUseAndroidJumpCheckout(paymentMethod) ? "jump" : ""
    }
    // Only web addresses are opened: a candidate that is not an absolute http or https address
    // with a host is passed over.
    function checkoutUrlForPlatform(checkoutUrl, checkoutType, payUrl, qrCode, urlScheme) {
        const choice = StoreModel.checkoutLink(checkoutUrl, checkoutType, payUrl, qrCode, urlScheme,
                                               shouldUseAndroidJumpCheckout(page.paymentMethodAt(page.selectedPaymentIndex)))
        if (choice.link === "" && choice.refusedSchemes.length > 0)
            console.warn("[Store] Checkout link refused, scheme: " + choice.refusedSchemes.join(", "))
        return choice.link
    }

    function nowMs() { return Date.now() }

    function refreshPaymentLinkCooldown() {
        if (paymentLinkCooldownEndsAtMs <= 0) {
            paymentLinkCooldownSecondsRemaining = 0
            paymentLinkCooldownTimer.stop()
            return
        }
        const left = Math.max(0, Math.ceil((paymentLinkCooldownEndsAtMs - nowMs()) / 1000))
        paymentLinkCooldownSecondsRemaining = left
        if (left === 0) {
            paymentLinkCooldownEndsAtMs = 0
            paymentLinkCooldownTimer.stop()
        }
    }

    function startPaymentLinkCooldown() {
        paymentLinkCooldownEndsAtMs = nowMs() + paymentLinkCooldownDurationSeconds * 1000
        refreshPaymentLinkCooldown()
        paymentLinkCooldownTimer.restart()
    }

    function selectPaymentFromDrawer(index) {
        if (page.previewLoading || page.purchaseInProgress)
            return
        if (index === page.selectedPaymentIndex && page.checkoutPreviewValid)
            return
        page.selectedPaymentIndex = index
        page.hasOrderPreview = false
        page.drawerErrorMessage = ""
        refreshOrderPreview()
    }

    function submitPurchase() {
        refreshPaymentLinkCooldown()
        if (!page.active || !auth.isLoggedIn || page.purchaseInProgress || paymentLinkCooldownActive
                || page.previewLoading || page.couponApplyInProgress || page.selectedPaymentIndex < 0
                || (!page.resetTrafficMode && !page.checkoutPreviewValid))
            return
        const reset = page.resetTrafficMode
        if (!page.choiceStillValid(reset ? "reset" : "plan")) {
            page.cancelPlanCheckout()
            page.storeErrorText.text = page.selectionUnavailableMessage()
            return
        }
        const planId = page.selectedCheckoutPlanId
        const quantity = page.selectedPlanQuantity
        const coupon = page.appliedCoupon
        const subscriptionId = StoreModel.numberOr(page.currentUserSubscription.id, 0)
        const methodId = StoreModel.numberOr(page.paymentMethodAt(page.selectedPaymentIndex).id, 0)
        page.purchaseInProgress = true
        purchaseOutcomeReported = false
        showPaymentOverlay("preparing", "")
        page.purchaseDrawer.close()
        const placed = reset ? store.createResetTrafficOrder(subscriptionId, methodId)
                             : store.createOrder(planId, quantity, methodId, coupon)
        const reported = purchaseOutcomeReported
        if (!placed) {
            page.purchaseInProgress = false
            if (!reported && paymentState !== "failed")
                showPaymentOverlay("failed", Translations.t("error_unknown"))
            return
        }
        // An order whose checkout ended without any answer would leave a buttonless overlay.
        if (!reported && paymentOverlayOpen && (paymentState === "preparing" || paymentState === "opening")) {
            page.purchaseInProgress = false
            showPaymentOverlay("failed", Translations.t("error_unknown"))
        }
    }

    function handleOrderCreated(orderNo) {
        if (!page.purchaseInProgress)
            return
        paymentOrderNo = orderNo
        showPaymentOverlay("opening", "")
        page.storeErrorText.text = ""
        store.checkoutOrder(orderNo, checkoutDeviceForPayment(page.paymentMethodAt(page.selectedPaymentIndex)))
    }

    function handleCheckoutReady(checkoutUrl, checkoutType, payUrl, qrCode, urlScheme) {
        if (!page.purchaseInProgress)
            return
        purchaseOutcomeReported = true
        const link = checkoutUrlForPlatform(checkoutUrl, checkoutType, payUrl, qrCode, urlScheme)
        page.purchaseInProgress = false
        if (link === "") {
            paymentOverlayOpen = false
            page.storeErrorText.text = Translations.t("error_checkout_url_missing")
            return
        }
        page.purchaseDrawer.close()
        // The order and its link stand either way: without a browser the user opens the link by
        // hand, and the payment is awaited the same.
        paymentCheckoutLink = ""
        checkoutLinkOpening = link
        checkoutLinks.open(link)
        startPaymentLinkCooldown()
        showPaymentOverlay("waiting", "")
        paymentPollAttempts = 0
        pollPaymentStatus()
        paymentPollTimer.restart()
    }

    // An order the panel settled at checkout (say, one a coupon made free) needs no payment page.
    function handleBalanceCheckoutCompleted(orderNo) {
        if (!page.purchaseInProgress || orderNo !== paymentOrderNo)
            return
        purchaseOutcomeReported = true
        page.purchaseInProgress = false
        page.purchaseDrawer.close()
        finishPaymentSuccess()
    }

    // ---- Payment follow-up ---------------------------------------------------------------------

    function showPaymentOverlay(state, detail) {
        if (state !== "waiting") {
            paymentCheckoutLink = ""
            checkoutLinkOpening = ""
        }
        paymentState = state
        paymentStatusDetail = detail ? String(detail) : ""
        paymentOverlayOpen = true
    }

    function pollPaymentStatus() {
        if (!page.active || page.menuOpen || !paymentOverlayOpen || paymentState !== "waiting" || paymentOrderNo === "") {
            paymentPollTimer.stop()
            return
        }
        if (paymentPollAttempts >= paymentPollMaxAttempts) {
            paymentPollTimer.stop()
            paymentState = "timeout"
            paymentStatusDetail = ""
            return
        }
        paymentPollAttempts += 1
        store.fetchOrderStatus(paymentOrderNo)
    }

    // The bought choice is done with: the list behind the overlay (a renewal's plan rows above
    // all) must not show it still checked, as if it were waiting to be paid. A failed payment
    // keeps the choice for another try.
    function finishPaymentSuccess() {
        paymentPollTimer.stop()
        paymentState = "success"
        paymentStatusDetail = ""
        page.clearSelectedPlan()
        auth.refreshUserInfo()
        subscribeHandler.fetchNodes()
        page.refreshStoreData(true)
    }

    function resetPaymentOverlay() {
        paymentPollTimer.stop()
        store.cancelOrderStatusPolling()
        paymentOverlayOpen = false
        paymentOrderNo = ""
        paymentCheckoutLink = ""
        checkoutLinkOpening = ""
        paymentState = "idle"
        paymentStatusDetail = ""
        paymentPollAttempts = 0
    }

    function returnToStoreFromPayment() {
        page.purchaseInProgress = false
        page.previewLoading = false
        followAwaitedOrder()
        resetPaymentOverlay()
    }

    // The order the cover waits for, when the cover lets it go unpaid, is followed by the store on
    // what is left of the poll's schedule: a payment made later (a link opened by hand) is still
    // seen, and told, so that the user does not pay twice.
    function followAwaitedOrder() {
        if (paymentState === "waiting" && paymentOrderNo !== "" && paymentPollAttempts < paymentPollMaxAttempts)
            store.followOrder(paymentOrderNo, paymentPollMaxAttempts - paymentPollAttempts)
    }

    function handleFollowedOrderPaid(orderNo) {
        if (!auth.isLoggedIn)
            return
        paidFollowedOrders = paidFollowedOrders.concat([orderNo])
        tellFollowedPayment()
    }

    // Told on the cover as a payment it waited for. The cover is free while it is closed or waits
    // for another payment, which then gives way and is followed in turn; an order call under way
    // or an outcome not yet acknowledged ("OK") keeps the news back until it is.
    function tellFollowedPayment() {
        if (paidFollowedOrders.length === 0 || (paymentOverlayOpen && paymentState !== "waiting"))
            return
        const orderNo = paidFollowedOrders[0]
        paidFollowedOrders = paidFollowedOrders.slice(1)
        followAwaitedOrder()
        resetPaymentOverlay()
        // The drawer and the policy dialog would stay above the cover, on a choice now done with.
        page.cancelPlanCheckout()
        paymentOrderNo = orderNo
        // News of its own, even when the key that acknowledged an earlier outcome let it through.
        UserInput.answer(null, function () { showPaymentOverlay("success", "") })
        finishPaymentSuccess()
    }

    function paymentOverlayIsTerminal() {
        return paymentState === "success" || paymentState === "failed" || paymentState === "timeout"
    }

    function paymentOverlayTitle() {
        return Translations.t(paymentState === "success" ? "payment_success_title"
                              : paymentState === "failed" ? "payment_failed_title"
                              : paymentState === "timeout" ? "payment_timeout_title"
                              : "payment_processing_title")
    }

    function paymentOverlayMessage() {
        if (paymentState === "failed" && paymentStatusDetail !== "")
            return paymentStatusDetail
        const keys = { "preparing": "payment_preparing_message", "opening": "payment_opening_message",
                       "success": "payment_success_message", "failed": "payment_failed_message",
                       "timeout": "payment_timeout_message" }
        if (keys.hasOwnProperty(paymentState))
            return Translations.t(keys[paymentState])
        if (paymentStatusDetail !== "")
            return paymentStatusDetail
        return Translations.t(paymentCheckoutLink !== "" ? "payment_link_not_opened_message"
                                                        : "payment_waiting_message")
    }

    function handleOrderStatusUpdated(orderNo, status) {
        if (!paymentOverlayOpen || orderNo !== paymentOrderNo)
            return
        if (status === 2 || status === 5) {
            finishPaymentSuccess()
        } else if (status === 3 || status === 4) {
            paymentPollTimer.stop()
            paymentState = "failed"
            paymentStatusDetail = ""
            subscribeHandler.fetchNodes()
        } else {
            paymentStatusDetail = ""
        }
    }

    function handleOrderStatusFailed(orderNo, error) {
        if (!paymentOverlayOpen || orderNo !== paymentOrderNo || paymentState !== "waiting")
            return
        if (Translations.errorKey(error) === "error_auth_expired") {
            paymentPollTimer.stop()
            showAuthExpiredFlash(Translations.translateError(error))
            return
        }
        paymentStatusDetail = Translations.translateError(error)
    }

    // ---- Failures ------------------------------------------------------------------------------

    function closeForFlash() {
        page.storeErrorText.text = ""
        page.drawerErrorMessage = ""
        paymentStatusDetail = ""
        page.pendingCheckoutMode = ""
        page.noRefundDialog.close()
        page.purchaseDrawer.close()
        paymentOverlayOpen = false
    }

    function showAuthExpiredFlash(message) {
        closeForFlash()
        page.storeFlash.showError(Translations.t("error_auth_expired_title"),
                                  message ? message : Translations.t("error_auth_expired"))
    }

    function showConnectionRestartFlash() {
        closeForFlash()
        page.storeFlash.showError(Translations.t("error_connection_restart_title"),
                                  Translations.t("error_connection_restart_message"))
    }

    function localizedCouponError(raw) {
        return StoreModel.textOf(raw).trim().toLowerCase().indexOf("coupon") >= 0
               ? Translations.t("coupon_invalid") : Translations.translateError(raw)
    }

    function handleOperationFailed(error) {
        if (!page.active && !page.purchaseInProgress && !page.couponApplyInProgress)
            return
        // The order call that is waiting learns that its outcome has been shown.
        if (page.purchaseInProgress)
            purchaseOutcomeReported = true
        page.manualRefreshInProgress = false
        const key = Translations.errorKey(error)
        const translated = Translations.translateError(error)
        if (key === "error_auth_expired" || key === "error_timeout" || key === "error_connection") {
            page.purchaseInProgress = false
            page.previewLoading = false
            page.couponApplyInProgress = false
            paymentPollTimer.stop()
            if (key === "error_auth_expired")
                showAuthExpiredFlash(translated)
            else
                showConnectionRestartFlash()
            return
        }
        if (paymentOverlayOpen && page.purchaseInProgress) {
            page.purchaseInProgress = false
            page.previewLoading = false
            paymentPollTimer.stop()
            showPaymentOverlay("failed", translated)
            return
        }
        if (page.couponApplyInProgress) {
            page.drawerErrorMessage = localizedCouponError(error)
            page.couponApplyInProgress = false
        } else if (page.purchaseDrawer.opened || page.previewLoading) {
            page.drawerErrorMessage = translated
        } else {
            page.storeErrorText.text = translated
        }
        page.previewLoading = false
        page.purchaseInProgress = false
    }
}
