import QtQuick
import QtTest
import appclient

// The store's order side with the store's test face (blocking calls in a real nested loop): the
// quote, coupons, the order and its checkout, which links are opened, the cooldown, failures
// and the payment follow-up.
Item {
    id: root
    width: 420
    height: 860

    Rectangle {
        id: stage
        anchors.fill: parent
        color: Theme.contentBackgroundColor
    }

    Component {
        id: pageComponent
        StorePage {
            width: 400
            height: 840
            paymentPollIntervalMs: 20
        }
    }

    property var clearOnQuote: null
    // A page on which the user picks and acknowledges another option while a quote runs, and
    // what the page showed at that moment.
    property var secondChoiceOnQuote: null
    property bool veiledDuringQuote: false
    // A followed order the store reports paid while the next order is being placed.
    property string paidWhileOrdering: ""

    Connections {
        target: store
        function onBlockingCallStarted(method) {
            if (method === "createOrder" && root.paidWhileOrdering !== "") {
                store.followedOrderPaid(root.paidWhileOrdering)
                root.paidWhileOrdering = ""
            }
            if (method === "preCreateOrder" && root.clearOnQuote) {
                root.clearOnQuote.clearSelectedPlan()
                root.clearOnQuote = null
            }
            if (method === "preCreateOrder" && root.secondChoiceOnQuote) {
                const page = root.secondChoiceOnQuote
                root.secondChoiceOnQuote = null
                root.veiledDuringQuote = page.showingQuoteVeil
                        && testCase.findChild(page, "storeLoadingOverlay").active
                page.selectPlanOption(testCase.option(page, 1))
                page.proceedAfterNoRefundConfirmation()
            }
        }
    }

    SignalSpy { id: stateSpy; signalName: "paymentStateChanged" }

    TextEdit { id: pasteTarget; width: 1; height: 1 }

    TestCase {
        id: testCase
        name: "StoreCheckout"
        when: windowShown

        readonly property string linkMissing: "Checkout link is unavailable. Please try again."

        function vipPlan() {
            return {
                "id": 2, "name": "VIP Monthly", "unit_price": 19.99, "unit_time": "Month",
                "show": true, "sell": true, "quantities": [1, 3], "discount": [{ "quantity": 3, "discount": 90 }],
                "traffic": 0, "device_limit": 3, "reset_cycle": 1, "replacement": 5,
                "price_options": [
                    { "quantity": 1, "original_price": 19.99, "total_price": 19.99 },
                    { "quantity": 3, "original_price": 59.97, "total_price": 53.97 }
                ]
            }
        }

        function init() {
            auth.resetFake()
            auth.isLoggedIn = true
            store.failures = {}
            store.activePaidPlanIds = []
            store.hasPurchaseEligibility = true
            store.hasStoreData = true
            store.paymentMethods = [{ "id": 2, "platform": "alipay", "name": "Alipay" },
                                    { "id": 3, "platform": "crypto", "name": "USDT" }]
            store.plans = [vipPlan()]
            store.quote = { "price": 53.97, "amount": 53.97, "coupon_discount": 0 }
            store.orderNumber = "N1"
            store.checkout = { "type": "url", "checkout_url": "https://pay.test/c", "payurl": "https://pay.test/p" }
            for (const method of ["preCreateOrder", "createOrder", "checkoutOrder", "createResetTrafficOrder"])
                store.setBlockingMs(method, 0)
            store.setResult("checkoutOrder", undefined)
            subscribeHandler.subscriptions = []
            root.clearOnQuote = null
            root.secondChoiceOnQuote = null
            root.veiledDuringQuote = false
            root.paidWhileOrdering = ""
            testHarness.clearOpenedUrls()
            urlOpener.outcome = "opened"
        }

        function cleanup() {
            store.setResult("checkoutOrder", undefined)
        }

        function createPage() {
            const page = createTemporaryObject(pageComponent, stage, { "active": true })
            verify(page)
            stateSpy.target = page
            stateSpy.clear()
            store.clearCalls()
            auth.clearCalls()
            subscribeHandler.clearCalls()
            return page
        }

        function option(page, quantity) {
            return page.catalogPlanOptions.filter(function (o) { return o.quantity === quantity })[0]
        }

        // Chooses the option, acknowledges the policy and waits for the drawer: the user's clicks.
        function openCheckout(page, quantity) {
            userTime.byClick(function () { page.selectPlanOption(option(page, quantity)) })
            verify(page.noRefundDialog.visible)
            userTime.byClick(function () { page.proceedAfterNoRefundConfirmation() })
            tryCompare(page.purchaseDrawer, "opened", true)
        }

        function submit(page) {
            userTime.byClick(function () { page.purchaseDrawer.submitRequested() })
        }

        function openWaiting(page) {
            openCheckout(page, 3)
            submit(page)
            compare(page.paymentState, "waiting")
        }

        // Once the closing drawer's modal layer is gone, and the user has read the outcome (it
        // may have come by itself).
        function clickOk(page) {
            tryCompare(page.purchaseDrawer, "visible", false)
            verify(userTime.pass(600), "the outcome was not drawn")
            mouseClick(findChild(page.paymentOverlay, "paymentOkButton"))
        }

        function overlayText(page, name) { return findChild(page.paymentOverlay, name).text }

        // ---- The main road ---------------------------------------------------------------

        function test_purchase() {
            const page = createPage()
            openCheckout(page, 3)
            compare(store.lastArguments("preCreateOrder"), [2, 3, 2, ""])
            verify(page.checkoutPreviewValid)
            compare(page.purchaseDrawer.displayedAmount, 53.97)
            verify(page.purchaseDrawer.submitButton.enabled)
            mouseClick(page.purchaseDrawer.submitButton)
            compare(store.lastArguments("createOrder"), [2, 3, 2, ""])
            compare(store.lastArguments("checkoutOrder"), ["N1", ""])
            compare(testHarness.openedUrls, ["https://pay.test/c"])
            verify(page.paymentOverlayOpen)
            compare(page.paymentState, "waiting")
            compare(overlayText(page, "paymentOverlayOrderNo"), "N1")
            verify(findChild(page.paymentOverlay, "paymentReturnButton").visible)
            tryVerify(function () { return store.callCount("fetchOrderStatus") >= 3 })
            compare(store.lastArguments("fetchOrderStatus"), ["N1"])

            store.orderStatusUpdated("N1", 5)
            compare(page.paymentState, "success")
            compare(overlayText(page, "paymentOverlayTitle"), "Payment successful")
            compare(auth.callCount("refreshUserInfo"), 1)
            compare(subscribeHandler.callCount("fetchNodes"), 1)
            compare(store.callCount("refreshStoreData"), 1)
            verify(!page.paymentPollTimer.running, "polling stopped")
            clickOk(page)
            verify(!page.paymentOverlayOpen)
            compare(page.paymentState, "idle")
        }

        // A renewal, paid: back on the still active page, no row is left checked as if it
        // waited for payment, and the next choice starts afresh. A failed payment keeps its row.
        function test_paidChoiceIsCleared_data() {
            return [
                { tag: "renewal paid", status: 5, kept: false },
                { tag: "paid", status: 2, kept: false },
                { tag: "payment failed", status: 4, kept: true }
            ]
        }

        function test_paidChoiceIsCleared(data) {
            store.activePaidPlanIds = [2]
            const page = createPage()
            verify(store.hasActivePaidSubscription)
            openWaiting(page)
            const row = findChild(page, "storePlanOption-2-3")
            verify(row, "the renewal row")
            verify(row.selected)
            store.orderStatusUpdated("N1", data.status)
            clickOk(page)
            verify(!page.paymentOverlayOpen)
            verify(page.active)
            compare(row.selected, data.kept)
            compare(page.selectedCheckoutPlanId, data.kept ? 2 : 0)
            compare(page.selectedPlanQuantity, data.kept ? 3 : 0)
            verify(!page.resetTrafficMode)
            compare(page.appliedCoupon, "")
            const others = findChild(page, "storePlanOption-2-1")
            verify(!others.selected)
            mouseClick(others)
            verify(others.selected)
            verify(!row.selected)
        }

        function test_trafficReset() {
            subscribeHandler.subscriptions = [{ "id": 5001, "id_string": "5001", "subscribe_id": 2,
                                                "replacement": 5, "can_reset_traffic": true }]
            const page = createPage()
            page.openResetTrafficCheckout()
            page.proceedAfterNoRefundConfirmation()
            tryCompare(page.purchaseDrawer, "opened", true)
            compare(page.purchaseDrawer.planTitle, "Reset current plan traffic")
            compare(page.purchaseDrawer.planSubtitle, "¥5.00")
            verify(!findChild(page.purchaseDrawer.contentItem, "couponRow").visible)
            compare(store.callCount("preCreateOrder"), 0)
            // Another method only moves the selection.
            page.purchaseDrawer.paymentSelected(1)
            compare(page.selectedPaymentIndex, 1)
            compare(store.callCount("preCreateOrder"), 0)
            submit(page)
            compare(store.lastArguments("createResetTrafficOrder"), [5001, 3])
            compare(store.callCount("createOrder"), 0)
            compare(page.paymentState, "waiting")
        }

        // ---- Which link opens ------------------------------------------------------------

        function test_linkChoice_data() {
            return [
                { tag: "trimmed checkout url", checkout: { "type": "url", "checkout_url": " https://pay.test/a " }, opened: "https://pay.test/a" },
                { tag: "pay url alone", checkout: { "payurl": "http://pay.test/b" }, opened: "http://pay.test/b" },
                { tag: "file", checkout: { "checkout_url": "file:///etc/passwd" }, refused: "file" },
                { tag: "javascript", checkout: { "checkout_url": "javascript:alert(1)" }, refused: "javascript" },
                { tag: "no host", checkout: { "checkout_url": "https://" }, refused: "https" },
                { tag: "app scheme as qr", checkout: { "type": "qr", "qrcode": "weixin://wxpay/x" }, refused: "weixin" },
                { tag: "url scheme", checkout: { "urlscheme": "alipays://x" }, refused: "alipays" },
                { tag: "web qr", checkout: { "type": "qr", "qrcode": "https://qr.test/x" }, opened: "https://qr.test/x" },
                { tag: "qr of another type", checkout: { "type": "url", "qrcode": "https://qr.test/x" } },
                { tag: "refused, then a web pay url", checkout: { "checkout_url": "file:///x", "payurl": "https://pay.test/d" }, opened: "https://pay.test/d" }
            ]
        }

        function test_linkChoice(data) {
            store.checkout = data.checkout
            const page = createPage()
            openCheckout(page, 3)
            if (data.refused)
                ignoreWarning(new RegExp("^\\[Store\\] Checkout link refused, scheme: " + data.refused + "$"))
            submit(page)
            if (data.opened) {
                compare(testHarness.openedUrls, [data.opened])
                compare(page.paymentState, "waiting")
                verify(page.paymentLinkCooldownActive)
                return
            }
            compare(testHarness.openedUrls, [])
            verify(!page.paymentOverlayOpen)
            verify(!page.purchaseInProgress)
            verify(!page.paymentLinkCooldownActive)
            compare(page.storeErrorText.text, linkMissing)
            verify(page.storeErrorText.visible)
        }

        // No browser on the desktop, found at once (no opener) or as the opener ended: the order
        // and its link stand. The overlay says so, shows the link with "Copy Link" and awaits the
        // payment as after an opened page; nothing asks for a new order.
        function test_openerFailure_data() {
            return [{ tag: "no opener", outcome: "refused" },
                    { tag: "the opener failed", outcome: "failed" }]
        }

        function test_openerFailure(data) {
            const page = createPage()
            urlOpener.outcome = data.outcome
            openCheckout(page, 3)
            submit(page)
            compare(testHarness.openedUrls, ["https://pay.test/c"])
            compare(store.callCount("createOrder"), 1)
            compare(page.paymentState, "waiting")
            compare(overlayText(page, "paymentOverlayTitle"), "Payment in progress")
            tryCompare(page, "paymentCheckoutLink", "https://pay.test/c")
            compare(overlayText(page, "paymentOverlayMessage"),
                    Translations.t("payment_link_not_opened_message"))
            const link = findChild(page.paymentOverlay, "paymentCheckoutLink")
            verify(link.visible)
            compare(link.text, "https://pay.test/c")
            compare(overlayText(page, "paymentOverlayOrderNo"), "N1")
            verify(page.paymentLinkCooldownActive)
            tryVerify(function () { return store.callCount("fetchOrderStatus") >= 2 })

            const copy = page.paymentOverlay.paymentCopyLinkButton
            verify(copy.visible)
            compare(copy.text, "Copy Link")
            tryCompare(page.purchaseDrawer, "visible", false)
            mouseClick(copy)
            compare(copy.text, "Copied")
            tryVerify(function () {
                pasteTarget.text = ""
                pasteTarget.paste()
                return pasteTarget.text === "https://pay.test/c"
            }, 10000, "the clipboard holds the link")

            store.orderStatusUpdated("N1", 5)
            compare(page.paymentState, "success")
            verify(!link.visible)
            verify(!copy.visible)
            clickOk(page)
            compare(page.paymentCheckoutLink, "")

            // The next order's page opens: no link is shown for it.
            urlOpener.outcome = "opened"
            page.paymentLinkCooldownEndsAtMs = 0
            page.refreshPaymentLinkCooldown()
            openWaiting(page)
            compare(page.paymentCheckoutLink, "")
            compare(overlayText(page, "paymentOverlayMessage"),
                    Translations.t("payment_waiting_message"))
            verify(!page.paymentOverlay.paymentCopyLinkButton.visible)
        }

        // The opener's failure is told for the order the overlay still waits for, and for no other.
        function test_lateOpenerFailure() {
            const page = createPage()
            urlOpener.outcome = "held"
            openWaiting(page)
            compare(page.paymentCheckoutLink, "")
            urlOpener.release(false)
            compare(page.paymentCheckoutLink, "https://pay.test/c")
            verify(page.paymentOverlay.paymentCopyLinkButton.visible)

            // Another order, left with "Return to Store" while its opener still runs.
            page.returnToStoreFromPayment()
            page.paymentLinkCooldownEndsAtMs = 0
            page.refreshPaymentLinkCooldown()
            openWaiting(page)
            compare(page.paymentCheckoutLink, "")
            page.returnToStoreFromPayment()
            urlOpener.release(false)
            verify(!page.paymentOverlayOpen)
            compare(page.paymentCheckoutLink, "")
        }

        function test_cooldown() {
            const page = createPage()
            page.paymentLinkCooldownDurationSeconds = 3
            openWaiting(page)
            compare(page.paymentLinkCooldownSecondsRemaining, 3)
            // Closing the overlay does not shorten it.
            page.returnToStoreFromPayment()
            verify(!page.paymentOverlayOpen)
            openCheckout(page, 3)
            verify(page.purchaseDrawer.submitButton.text.startsWith("Try again in "), page.purchaseDrawer.submitButton.text)
            verify(!page.purchaseDrawer.submitButton.enabled)
            const orders = store.callCount("createOrder")
            submit(page)
            compare(store.callCount("createOrder"), orders)
            tryCompare(page.purchaseDrawer.submitButton, "text", "Purchase", 5000)
            verify(page.purchaseDrawer.submitButton.enabled)
        }

        // ---- An order left unpaid --------------------------------------------------------

        function expectToldPaid(page) {
            verify(page.paymentOverlayOpen)
            compare(page.paymentState, "success")
            compare(overlayText(page, "paymentOverlayTitle"), "Payment successful")
            compare(overlayText(page, "paymentOverlayMessage"),
                    "Your payment was processed. Refreshing your subscription now...")
            compare(auth.callCount("refreshUserInfo"), 1)
            compare(subscribeHandler.callCount("fetchNodes"), 1)
            compare(store.callCount("refreshStoreData"), 1)
            compare(page.selectedCheckoutPlanId, 0, "the bought choice is done with")
        }

        // "Return to Store" hands the order to the store, with what is left of the poll's
        // attempts; a payment it sees later is told as the cover tells one it waited for.
        function test_orderLeftUnpaidIsFollowed() {
            const page = createPage()
            page.paymentPollIntervalMs = 60000
            openWaiting(page)
            compare(page.paymentPollAttempts, 1)
            tryCompare(page.purchaseDrawer, "visible", false)
            mouseClick(findChild(page.paymentOverlay, "paymentReturnButton"))
            verify(!page.paymentOverlayOpen)
            compare(store.lastArguments("followOrder"), ["N1", 99])
            compare(page.selectedCheckoutPlanId, 2, "the choice outlives the cover")

            auth.clearCalls()
            subscribeHandler.clearCalls()
            store.clearCalls()
            store.followedOrderPaid("N1")
            expectToldPaid(page)
            verify(!page.paymentPollTimer.running)
            clickOk(page)
            verify(!page.paymentOverlayOpen)

            // After a sign-out a late report tells nothing.
            auth.isLoggedIn = false
            store.followedOrderPaid("N1")
            verify(!page.paymentOverlayOpen)
        }

        // A payment seen while the cover shows another order: over a payment still awaited it is
        // told at once (that order is followed in turn); an order being placed or an outcome not
        // yet acknowledged keeps it back until then.
        function test_followedPaymentWhileTheCoverIsBusy_data() {
            return [
                { tag: "another payment awaited", second: "waiting", toldAt: "at once" },
                { tag: "another order placed", second: "placing", toldAt: "at once" },
                { tag: "another order's failure", second: "failed", toldAt: "ok" },
                { tag: "another order's success", second: "success", toldAt: "ok" }
            ]
        }

        function test_followedPaymentWhileTheCoverIsBusy(data) {
            const page = createPage()
            page.paymentPollIntervalMs = 60000
            page.paymentLinkCooldownDurationSeconds = 0
            openWaiting(page)
            page.returnToStoreFromPayment()
            store.orderNumber = "N2"
            const clearCalls = function () {
                auth.clearCalls()
                subscribeHandler.clearCalls()
                store.clearCalls()
            }
            clearCalls()
            if (data.second === "placing") {
                root.paidWhileOrdering = "N1"
                store.setBlockingMs("createOrder", 50)
            }
            openWaiting(page)
            if (data.second === "failed")
                store.orderStatusUpdated("N2", 4)
            else if (data.second === "success")
                store.orderStatusUpdated("N2", 5)
            if (data.second !== "placing") {
                clearCalls()
                store.followedOrderPaid("N1")
            }
            if (data.toldAt === "ok") {
                wait(0)
                compare(page.paymentState, data.second, "the shown outcome stays")
                compare(store.callCount("refreshStoreData"), 0)
                clickOk(page)
                compare(store.callCount("followOrder"), 0, "the decided order is not followed")
            } else {
                // The cover's answer to N2 gives way, and N2 is followed on what it has left.
                tryCompare(page, "paymentState", "success")
                compare(store.lastArguments("followOrder"), ["N2", 99])
                verify(store.callCount("cancelOrderStatusPolling") >= 1)
            }
            tryCompare(page, "paymentState", "success")
            expectToldPaid(page)
            compare(page.paymentOrderNo, "N1")
        }

        // ---- Coupons and stale quotes ----------------------------------------------------

        function test_rejectedCouponKeepsTheEarlierQuote() {
            const page = createPage()
            openCheckout(page, 3)
            store.quote = { "price": 53.97, "amount": 48.57, "coupon_discount": 5.4 }
            page.purchaseDrawer.couponField.text = " WELCOME10 "
            mouseClick(page.purchaseDrawer.applyCouponButton)
            compare(store.lastArguments("preCreateOrder"), [2, 3, 2, "WELCOME10"])
            compare(page.appliedCoupon, "WELCOME10")
            compare(page.displayedAmount, 48.57)
            verify(page.hasBreakdownRows)

            store.failures = { "preCreateOrder": "Coupon not found" }
            page.purchaseDrawer.couponField.text = "BAD"
            mouseClick(page.purchaseDrawer.applyCouponButton)
            compare(page.drawerErrorMessage, "Invalid coupon code")
            compare(page.appliedCoupon, "WELCOME10")
            verify(page.checkoutPreviewValid)
            verify(page.purchaseDrawer.submitButton.enabled)
            store.failures = {}
            submit(page)
            compare(store.lastArguments("createOrder"), [2, 3, 2, "WELCOME10"])
        }

        function test_blankApplyRemovesTheCoupon() {
            const page = createPage()
            openCheckout(page, 3)
            store.quote = { "price": 53.97, "amount": 48.57, "coupon_discount": 5.4 }
            page.applyCoupon("WELCOME10")
            verify(page.hasBreakdownRows)
            store.quote = { "price": 53.97, "amount": 53.97, "coupon_discount": 0 }
            page.purchaseDrawer.couponField.text = "   "
            mouseClick(page.purchaseDrawer.applyCouponButton)
            compare(store.lastArguments("preCreateOrder"), [2, 3, 2, ""])
            compare(page.appliedCoupon, "")
            verify(!page.hasBreakdownRows)
        }

        function test_choiceClearedWhileItsQuoteWaits() {
            const page = createPage()
            store.setBlockingMs("preCreateOrder", 200)
            page.selectPlanOption(option(page, 3))
            root.clearOnQuote = page
            page.proceedAfterNoRefundConfirmation()
            verify(!page.hasOrderPreview)
            verify(!page.previewLoading)
            verify(!page.purchaseDrawer.opened)
            verify(!page.purchaseDrawer.visible)
        }

        // The store takes one quote at a time: a choice acknowledged while the quote of the one
        // it replaced still runs is quoted once that call is back, and its drawer can buy.
        function test_secondChoiceWhileAQuoteRuns() {
            const page = createPage()
            store.setBlockingMs("preCreateOrder", 200)
            page.selectPlanOption(option(page, 3))
            root.secondChoiceOnQuote = page
            page.proceedAfterNoRefundConfirmation()
            verify(root.veiledDuringQuote, "the first quote shows while it runs")
            tryCompare(page.purchaseDrawer, "opened", true)
            tryVerify(function () { return page.checkoutPreviewValid })
            compare(page.selectedPlanQuantity, 1)
            compare(store.lastArguments("preCreateOrder"), [2, 1, 2, ""])
            verify(!page.previewLoading)
            verify(!page.showingQuoteVeil)
            verify(page.purchaseDrawer.submitButton.enabled)
            verify(page.purchaseDrawer.applyCouponButton.enabled)
        }

        // Every line of the quote is listed, and the lines add up to the total.
        function test_breakdownAddsUp() {
            const page = createPage()
            store.quote = { "price": 59.97, "amount": 48.58, "discount": 6, "coupon_discount": 5.39,
                            "fee_amount": 0 }
            openCheckout(page, 3)
            page.applyCoupon("WELCOME10")
            const drawer = page.purchaseDrawer
            const value = function (name) { return findChild(drawer.contentItem, name) }
            verify(page.hasBreakdownRows)
            compare(value("subtotalValue").text, "¥59.97")
            compare(value("planDiscountValue").text, "-¥6.00")
            compare(value("discountValue").text, "-¥5.39")
            verify(!findChild(drawer.contentItem, "feeRow").visible)
            compare(value("totalValue").text, "¥48.58")

            store.quote = { "price": 59.97, "amount": 54.47, "discount": 6, "coupon_discount": 0,
                            "fee_amount": 0.5 }
            page.applyCoupon("")
            verify(findChild(drawer.contentItem, "feeRow").visible)
            compare(value("feeValue").text, "+¥0.50")
            verify(!findChild(drawer.contentItem, "discountRow").visible)
            compare(value("totalValue").text, "¥54.47")
        }

        // Before its quote the option's own prices make the breakdown: 59.97 less 6.00 is 53.97.
        function test_breakdownBeforeTheQuote() {
            store.failures = { "preCreateOrder": "Failed to calculate order" }
            const page = createPage()
            openCheckout(page, 3)
            verify(!page.checkoutPreviewValid)
            compare(page.displayedOriginalPrice, 59.97)
            compare(page.displayedPlanDiscount, 6)
            compare(page.displayedAmount, 53.97)
            verify(page.hasBreakdownRows)
        }

        function test_paymentRowRequotes() {
            const page = createPage()
            openCheckout(page, 3)
            const quotes = store.callCount("preCreateOrder")
            page.purchaseDrawer.paymentSelected(0)
            compare(store.callCount("preCreateOrder"), quotes, "the selected row with a valid quote")
            page.purchaseDrawer.paymentSelected(1)
            compare(store.lastArguments("preCreateOrder"), [2, 3, 3, ""])
            store.failures = { "preCreateOrder": "Failed to calculate order" }
            page.purchaseDrawer.paymentSelected(0)
            compare(page.drawerErrorMessage, "Order failed. Please try again.")
            verify(!page.checkoutPreviewValid)
            verify(!page.purchaseDrawer.submitButton.enabled)
            store.failures = {}
            page.purchaseDrawer.paymentSelected(0)
            verify(page.checkoutPreviewValid)
        }

        // ---- Failures are reported once ----------------------------------------------------

        function test_connectionFailureOfTheOrder() {
            store.failures = { "createOrder": "Connection timed out" }
            const page = createPage()
            openCheckout(page, 3)
            submit(page)
            verify(!page.paymentOverlayOpen)
            verify(!page.purchaseInProgress)
            const flash = page.storeFlash
            compare(flash.title, "Connection error")
            compare(flash.message, "Please restart the app and try again.")
            compare(stateSpy.count, 1, "preparing only")
        }

        function test_refusedOrder() {
            store.failures = { "createOrder": "Failed to create order" }
            const page = createPage()
            openCheckout(page, 3)
            submit(page)
            compare(page.paymentState, "failed")
            compare(overlayText(page, "paymentOverlayMessage"), "Order failed. Please try again.")
            compare(stateSpy.count, 2, "preparing, then failed once")
        }

        function test_checkoutWithoutAnswer() {
            store.setResult("checkoutOrder", false)
            const page = createPage()
            openCheckout(page, 3)
            submit(page)
            compare(page.paymentState, "failed")
            compare(overlayText(page, "paymentOverlayMessage"), "Something went wrong. Please try again.")
            verify(!page.purchaseInProgress)
            clickOk(page)
            verify(!page.paymentOverlayOpen)
        }

        function test_orderSettledAtCheckout() {
            store.checkout = { "type": "balance" }
            const page = createPage()
            openCheckout(page, 3)
            submit(page)
            compare(page.paymentState, "success")
            compare(testHarness.openedUrls, [])
            verify(!page.paymentLinkCooldownActive)
            verify(!page.purchaseInProgress)
            verify(!page.purchaseDrawer.opened)
            compare(page.selectedCheckoutPlanId, 0)
        }

        function test_markupIsShownLiterally() {
            const page = createPage()
            store.operationFailed("<b>x</b>")
            compare(page.storeErrorText.text, "<b>x</b>")
            compare(page.storeErrorText.textFormat, Text.PlainText)
            openCheckout(page, 3)
            store.operationFailed("<b>x</b>")
            compare(page.purchaseDrawer.errorMessage, "<b>x</b>")
            store.failures = { "createOrder": "<b>x</b>" }
            submit(page)
            const message = findChild(page.paymentOverlay, "paymentOverlayMessage")
            compare(message.text, "<b>x</b>")
            compare(message.textFormat, Text.PlainText)
        }

        // ---- Follow-up -------------------------------------------------------------------

        function test_pendingStatusClearsAnError() {
            const page = createPage()
            openWaiting(page)
            store.orderStatusFailed("N1", "Connection timed out")
            compare(page.paymentState, "waiting")
            compare(overlayText(page, "paymentOverlayMessage"), Translations.translateError("Connection timed out"))
            const calls = store.callCount("fetchOrderStatus")
            tryVerify(function () { return store.callCount("fetchOrderStatus") > calls + 1 })
            store.orderStatusUpdated("N1", 1)
            compare(page.paymentState, "waiting")
            compare(page.paymentStatusDetail, "")
            // Another order's answer changes nothing.
            store.orderStatusUpdated("N9", 5)
            compare(page.paymentState, "waiting")
        }

        function test_failedStatus() {
            const page = createPage()
            openWaiting(page)
            subscribeHandler.clearCalls()
            store.orderStatusUpdated("N1", 4)
            compare(page.paymentState, "failed")
            compare(overlayText(page, "paymentOverlayMessage"),
                    "The payment could not be completed. Please try again.")
            compare(subscribeHandler.callCount("fetchNodes"), 1)
        }

        function test_timeoutThenLateSuccess() {
            const page = createPage()
            openWaiting(page)
            tryCompare(page, "paymentState", "timeout", 10000)
            compare(page.paymentPollAttempts, 100)
            compare(store.callCount("fetchOrderStatus"), 100)
            compare(overlayText(page, "paymentOverlayTitle"), "Still waiting for payment")
            store.orderStatusUpdated("N1", 2)
            compare(page.paymentState, "success")
        }

        function test_leavingPausesPolling() {
            const page = createPage()
            page.paymentPollIntervalMs = 200
            openWaiting(page)
            tryVerify(function () { return page.paymentPollAttempts >= 2 })
            page.active = false
            verify(!page.paymentPollTimer.running)
            verify(page.paymentOverlayOpen)
            const attempts = page.paymentPollAttempts
            page.active = true
            verify(page.paymentPollTimer.running)
            compare(page.paymentPollAttempts, attempts, "nothing at once on return")
            // A busy machine may run two polls between two looks: count that it polls again.
            tryVerify(function () { return page.paymentPollAttempts > attempts })
            // The side menu pauses it too.
            page.menuOpen = true
            verify(!page.paymentPollTimer.running)
            page.menuOpen = false
            verify(page.paymentPollTimer.running)
        }

        function test_expiredSignInWhileWaiting() {
            const page = createPage()
            openWaiting(page)
            store.orderStatusFailed("N1", "Authentication expired, please log in again")
            verify(!page.paymentOverlayOpen)
            verify(!page.paymentPollTimer.running)
            compare(page.storeFlash.title, "Sign-in required")
        }
    }
}
