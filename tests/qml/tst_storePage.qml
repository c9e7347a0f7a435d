import QtQuick
import QtTest
import appclient

// The store page's catalogue: group tabs and their wheel, plan rows, loading, the checkout
// choice following a changing catalogue, the traffic-reset card, plain text, the rows' corners
// and a large catalogue.
Item {
    id: root
    width: 420
    height: 860

    Rectangle {
        id: stage
        anchors.fill: parent
        color: "#ff00ff"
    }

    Component {
        id: pageComponent
        StorePage {
            width: 400
            height: 840
        }
    }

    Timer { id: clock; repeat: false }
    SignalSpy { id: clockSpy; target: clock; signalName: "triggered" }
    // Time as the page's timers see it: both run on the animation clock, which under a virtual
    // display may run ahead of or behind the wall clock.
    QtObject { id: animationTime; property real ms: 0 }
    NumberAnimation {
        id: animationClock
        target: animationTime; property: "ms"; from: 0; to: 10000; duration: 10000
    }

    TestCase {
        id: testCase
        name: "StorePage"
        when: windowShown

        // VIP Monthly as the store gives it: 19.99 a month, 3 at 90 %, 12 at 80 %.
        function vipPlan(extra) {
            return Object.assign({
                "id": 2, "name": "VIP Monthly", "unit_price": 19.99, "unit_time": "Month",
                "show": true, "sell": true, "quantities": [1, 3, 12],
                "discount": [{ "quantity": 3, "discount": 90 }, { "quantity": 12, "discount": 80 }],
                "traffic": 100 * 1024 * 1024 * 1024, "device_limit": 3, "reset_cycle": 1,
                "replacement": 5,
                "price_options": [
                    { "quantity": 1, "original_price": 19.99, "total_price": 19.99 },
                    { "quantity": 3, "original_price": 59.97, "total_price": 53.97 },
                    { "quantity": 12, "original_price": 239.88, "total_price": 191.9 }
                ]
            }, extra || {})
        }

        function simplePlan(id, extra) {
            return Object.assign({
                "id": id, "name": "Plan " + id, "unit_price": 10, "unit_time": "Month",
                "show": true, "sell": true, "quantities": [1], "discount": [], "traffic": 0,
                "device_limit": 0, "reset_cycle": 0, "replacement": 0,
                "price_options": [{ "quantity": 1, "original_price": 10, "total_price": 10 }]
            }, extra || {})
        }

        function init() {
            auth.resetFake()
            auth.isLoggedIn = true
            store.failures = {}
            store.activePaidPlanIds = []
            store.hasPurchaseEligibility = true
            store.hasStoreData = true
            store.isLoading = false
            store.currencySymbol = "$"
            store.paymentMethods = [{ "id": 2, "platform": "alipay", "name": "Alipay" },
                                    { "id": 3, "platform": "crypto", "name": "USDT" }]
            store.plans = [vipPlan(), simplePlan(4, { "name": "Game Booster" })]
            subscriptionPresentation.storeGroups = {}
            subscriptionPresentation.storePlanNames = {}
            subscribeHandler.subscriptions = []
            Translations.currentLanguage = "en"
            Theme.darkMode = false
            store.clearCalls()
            subscribeHandler.clearCalls()
        }

        function cleanup() {
            Theme.darkMode = false
            Translations.currentLanguage = "en"
        }

        function createPage(active) {
            const page = createTemporaryObject(pageComponent, stage, { "active": active !== false })
            verify(page)
            waitForRendering(page)
            store.clearCalls()
            return page
        }

        // A real click on the item named `name`, once the page's layout has settled.
        function clickNamed(page, name) {
            waitForRendering(page)
            const item = live(page, name)
            verify(item, name)
            mouseClick(item)
        }

        // The first item named `name` in the visual tree under `parent`: a rebuilt list's old
        // delegates, still waiting for deletion, are no longer in it.
        function live(parent, name) {
            const queue = [parent]
            while (queue.length > 0) {
                const item = queue.shift()
                if (item.objectName === name)
                    return item
                const children = item.children || []
                for (let i = 0; i < children.length; ++i)
                    queue.push(children[i])
            }
            return null
        }

        // Other test windows share the display: the key goes to the dialog's focus.
        function pressEscapeOnDialog(page) {
            page.noRefundDialog.contentItem.forceActiveFocus()
            keyClick(Qt.Key_Escape)
        }

        function waitMs(ms) {
            clockSpy.clear()
            clock.interval = ms
            clock.restart()
            clockSpy.wait(ms + 2000)
        }

        function tabIds(page) {
            const row = live(page.planTabsScroll, "planTabsRow")
            const tabs = []
            for (let i = 0; i < row.children.length; ++i) {
                const child = row.children[i]
                if (String(child.objectName).startsWith("storePlanTab-"))
                    tabs.push({ "name": child.objectName, "x": child.x })
            }
            tabs.sort(function (a, b) { return a.x - b.x })
            return tabs.map(function (t) { return t.name })
        }

        // ---- Groups ------------------------------------------------------------------------

        function test_groupsInPresentationOrder() {
            store.plans = [simplePlan(1), simplePlan(2), simplePlan(3)]
            subscriptionPresentation.storeGroups = {
                "1": { "id": "A", "label": "A", "order": 5, "description": "Group A" },
                "2": { "id": "B", "label": "B", "order": 1, "description": "Group B",
                       "color": { "light": "#112233", "dark": "#445566" } }
            }
            const page = createPage()
            compare(tabIds(page), ["storePlanTab-group:B", "storePlanTab-group:A", "storePlanTab-plan:3"])
            // Its own colour for each theme, selected or not.
            const label = live(live(page, "storePlanTab-group:B"), "storePlanTabLabel")
            verify(Qt.colorEqual(label.color, "#112233"))
            Theme.darkMode = true
            verify(Qt.colorEqual(label.color, "#445566"))
            Theme.darkMode = false
            verify(Qt.colorEqual(live(live(page, "storePlanTab-group:A"), "storePlanTabLabel").color,
                                 Theme.textColor))
            compare(page.selectedCatalogGroupId, "group:B")
            verify(live(page, "storePlanTabs").visible)
            compare(live(page, "storeGroupDescription").text, "Group B")
            verify(live(page, "storeGroupDescription").visible)
            verify(live(page, "storePlanSectionTitle").visible)

            // A paid subscriber sees one plain list: no strip, no description, no titles.
            store.activePaidPlanIds = [2]
            tryVerify(function () { return !live(page, "storePlanTabs").visible })
            verify(!live(page, "storeGroupDescription").visible)
            verify(!live(page, "storePlanSectionTitle").visible)
            verify(live(page, "storePlanSection-2"))
        }

        function test_lateMetadataMovesTheFocusedPlan() {
            store.plans = [simplePlan(1), simplePlan(2), simplePlan(3)]
            const page = createPage()
            compare(tabIds(page), ["storePlanTab-plan:1", "storePlanTab-plan:2", "storePlanTab-plan:3"])
            page.selectCatalogGroup("plan:2")
            compare(page.selectedCatalogPlanId, 2)
            page.planTabsScroll.contentX = 40
            subscriptionPresentation.storeGroups = { "2": { "id": "vip", "label": "VIP" },
                                                     "3": { "id": "vip", "label": "VIP" } }
            compare(page.selectedCatalogGroupId, "group:vip")
            compare(page.selectedCatalogPlanId, 2)
            compare(page.planTabsScroll.contentX, 0)
            compare(tabIds(page), ["storePlanTab-plan:1", "storePlanTab-group:vip"])
        }

        // ---- Model tables ------------------------------------------------------------------

        function test_bestValue_data() {
            function option(q, total, original) {
                return { "quantity": q, "total_price": total, "original_price": original }
            }
            return [
                { tag: "longest discount wins", options: [option(1, 10, 10), option(3, 27, 30), option(12, 96, 120)], best: 12 },
                { tag: "equal unit price: shorter", options: [option(3, 27, 30), option(6, 54, 60)], best: 3 },
                { tag: "no discount", options: [option(1, 10, 10), option(3, 30, 30)], best: 0 },
                { tag: "one option", options: [option(3, 27, 30)], best: 0 },
                { tag: "missing price", options: [option(3, 27, 30), { "quantity": 6, "original_price": 60 }], best: 0 },
                { tag: "price above full", options: [option(3, 27, 30), option(6, 61, 60)], best: 0 },
                { tag: "fractional quantity", options: [option(3, 27, 30), option(1.5, 12, 15)], best: 0 },
                { tag: "text price", options: [option(3, 27, 30), option(6, "54", 60)], best: 0 }
            ]
        }

        function test_bestValue(data) {
            const page = createPage(false)
            compare(page.bestValueQuantityFor(data.options), data.best)
        }

        function test_subLabel_data() {
            return [
                { tag: "months", language: "en", plan: {}, quantity: 3, price: 27, label: "3 Months · ¥0.30 / day" },
                { tag: "zh", language: "zh", plan: {}, quantity: 3, price: 27, suffix: " / 天" },
                { tag: "zh-Hant", language: "zh-Hant", plan: {}, quantity: 3, price: 27, suffix: " / 天" },
                { tag: "hourly", language: "en", plan: { "unit_time": "hour" }, quantity: 5, price: 3, label: "5 Hours · ¥— / day" },
                { tag: "half a cent rounds up", language: "en", plan: {}, quantity: 1, price: 2.25, label: "1 Month · ¥0.08 / day" },
                { tag: "unknown unit", language: "en", plan: { "unit_time": "quarter" }, quantity: 1, price: 5, label: "1 quarter · ¥— / day" },
                { tag: "plan not in the catalogue", language: "en", plan: null, quantity: 2, price: 5, label: "2 · ¥— / day" }
            ]
        }

        function test_subLabel(data) {
            if (data.plan)
                store.plans = [simplePlan(7, data.plan)]
            const page = createPage(false)
            Translations.currentLanguage = data.language
            const text = page.planSubLabel({ "subscribe_id": data.plan ? 7 : 99, "quantity": data.quantity,
                                             "total_price": data.price })
            if (data.label)
                compare(text, data.label)
            else
                verify(text.endsWith(data.suffix), text)
        }

        function test_trafficAndCapacity() {
            const page = createPage(false)
            const gib = 1024 * 1024 * 1024
            const rows = [[0, "Unlimited traffic"], [512, "512 B"], [1536, "1.5 KB"],
                          [50 * gib, "50.0 GB"], [100 * gib, "100 GB"], [1024 * 1024 * gib, "1024 TB"],
                          [-5, "Unlimited traffic"], ["x", "Unlimited traffic"]]
            for (const row of rows)
                compare(page.formatTrafficBytes(row[0]), row[1], String(row[0]))
            compare(page.planCapacityLabel({ "id": 2, "traffic": 100 * gib, "reset_cycle": 1, "device_limit": 3 }),
                    "Monthly 100 GB traffic · Allows up to 3 devices")
            compare(page.planCapacityLabel({ "id": 2, "traffic": 100 * gib, "reset_cycle": 0, "device_limit": 3 }),
                    "100 GB total traffic · Allows up to 3 devices")
            compare(page.planCapacityLabel({ "id": 2, "traffic": 0, "device_limit": -1 }),
                    "Unlimited traffic · Allows unlimited devices")
            compare(page.planCapacityLabel({ "name": "no id" }), "")
        }

        function test_paymentDefault() {
            const three = [{ "id": 1, "name": "A" }, { "id": 2, "name": "B" }, { "id": 3, "name": "C" }]
            store.paymentMethods = three
            const page = createPage()
            compare(page.selectedPaymentIndex, 0)
            page.selectedPaymentIndex = 1
            store.paymentMethods = three.slice(0, 2)
            compare(page.selectedPaymentIndex, 1)
            store.paymentMethods = three.slice(0, 1)
            compare(page.selectedPaymentIndex, 0)
            store.paymentMethods = []
            compare(page.selectedPaymentIndex, -1)
        }

        function test_currencySymbol() {
            const page = createPage(false)
            compare(page.displayCurrencySymbol, "¥")
            store.currencySymbol = ""
            compare(page.displayCurrencySymbol, "¥")
            store.currencySymbol = "€"
            compare(page.displayCurrencySymbol, "€")
            compare(live(page, "storePlanOption-2-1").children.length > 0, true)
            compare(live(live(page, "storePlanOption-2-1"), "planRowPrice").text, "€19.99")
            store.currencySymbol = "$"
        }

        // ---- Wheel ---------------------------------------------------------------------------

        function test_wheelOnOverflowingStrip_data() {
            return [
                { tag: "angle down", angle: [0, -120], expected: 240 },
                { tag: "angle up", angle: [0, 120], expected: 140 },
                { tag: "pixel", pixel: [0, -25], expected: 225 },
                { tag: "pixel x wins", pixel: [10, -25], expected: 190 },
                { tag: "angle x wins", angle: [120, -120], expected: 140 },
                { tag: "sideways only", angle: [120, 0], expected: 140 },
                { tag: "sideways only, to the end", angle: [-120, 0], expected: 240 },
                { tag: "nothing", pixel: [0, 0], expected: 200 }
            ]
        }

        function test_wheelOnOverflowingStrip(data) {
            const plans = []
            for (let i = 1; i <= 9; ++i)
                plans.push(simplePlan(i, { "name": "A rather long plan name " + i }))
            store.plans = plans
            const page = createPage()
            page.height = 400
            const strip = page.planTabsScroll
            strip.width = 360
            strip.contentWidth = 600
            verify(strip.wheelHandler.enabled)
            strip.contentX = 200
            const before = page.storeScroll.contentY
            if (data.angle)
                mouseWheel(strip, 100, 20, data.angle[0], data.angle[1])
            else
                strip.scrollByWheel(data.pixel[0], data.pixel[1], 0, 0)
            compare(strip.contentX, data.expected)
            wait(0)
            compare(page.storeScroll.contentY, before)
        }

        function test_wheelOverFittingTabsScrollsThePage() {
            const plans = []
            for (let i = 1; i <= 2; ++i)
                plans.push(simplePlan(i))
            subscriptionPresentation.storeGroups = {}
            store.plans = plans.concat([simplePlan(3), simplePlan(4), simplePlan(5), simplePlan(6)])
            subscriptionPresentation.storeGroups = {
                "1": { "id": "a", "label": "A" }, "2": { "id": "b", "label": "B" },
                "3": { "id": "b", "label": "B" }, "4": { "id": "b", "label": "B" },
                "5": { "id": "b", "label": "B" }, "6": { "id": "b", "label": "B" }
            }
            const page = createPage()
            page.height = 300
            page.selectCatalogGroup("group:b")
            const strip = page.planTabsScroll
            verify(!strip.wheelHandler.enabled)
            tryVerify(function () { return page.storeScroll.contentHeight > page.storeScroll.height })
            mouseWheel(strip, 20, 20, 0, -120)
            tryVerify(function () { return page.storeScroll.contentY > 0 })
        }

        // ---- Loading -------------------------------------------------------------------------

        // The page's timer runs on the animation clock, so the test measures on it too (the
        // reference animation at the top): a timer (re)started between two ticks counts from the
        // last one, which on a busy display lies well before the call.
        // A second call 100 ms into the page's wait starts the wait again: one load, 280 ms after
        // that call. A machine that stalls longer than the wait lets it run out before the second
        // call (the test's clock and the page's timer fire in one tick); such a try shows
        // nothing about the restart and is made again.
        function test_deferredLoadRunsOnce() {
            let loadedAt = -1
            const onCalled = function (method) {
                if (method === "ensureStoreData" && loadedAt < 0)
                    loadedAt = animationTime.ms
            }
            store.called.connect(onCalled)
            for (let attempt = 0; attempt < 3; ++attempt) {
                store.hasStoreData = false
                const page = createPage(false)
                compare(page.deferredStoreRefreshTimer.interval, 280)
                page.active = true
                animationClock.restart()
                tryVerify(function () { return animationTime.ms >= 100 })
                if (store.callCount("ensureStoreData") > 0) {
                    page.active = false
                    store.clearCalls()
                    loadedAt = -1
                    continue
                }
                verify(page.deferredStoreRefreshTimer.running)
                page.ensureStoreDataLoaded()
                animationClock.restart()
                compare(store.callCount("ensureStoreData"), 0)
                verify(page.showingPageLoading)
                tryVerify(function () { return loadedAt >= 0 }, 3000)
                store.called.disconnect(onCalled)
                animationClock.stop()
                // Without the restart the load would come 180 ms after the second call.
                verify(loadedAt >= 250, "loaded " + loadedAt + " ms after the second call")
                compare(store.callCount("ensureStoreData"), 1)
                compare(store.callCount("refreshStoreData"), 0)
                return
            }
            store.called.disconnect(onCalled)
            fail("the page's wait ran out before the second call in every try")
        }

        function test_leavingCancelsTheDeferredLoad() {
            store.hasStoreData = false
            const page = createPage(false)
            page.active = true
            verify(page.pendingPageRefresh)
            page.active = false
            verify(!page.pendingPageRefresh)
            waitMs(400)
            compare(store.callCount("ensureStoreData"), 0)
        }

        function test_dataAtHandAsksNothing() {
            const page = createPage(false)
            page.active = true
            waitMs(350)
            compare(store.callCount("ensureStoreData"), 0)
            compare(store.callCount("refreshStoreData"), 0)
            verify(!page.showingPageLoading)
            verify(!page.pendingPageRefresh)
        }

        // A load the store runs for another page veils nothing while this page is not in view.
        function test_loadingVeilOnlyWhileActive() {
            store.hasStoreData = false
            store.isLoading = true
            const page = createPage(false)
            const overlay = findChild(page, "storeLoadingOverlay")
            verify(!page.showingPageLoading)
            verify(!overlay.active)
            page.active = true
            verify(page.showingPageLoading)
            verify(overlay.active)
            page.active = false
            verify(!page.showingPageLoading)
            verify(!overlay.active)
        }

        function test_signedOutAsksNothing() {
            auth.isLoggedIn = false
            store.hasStoreData = false
            const page = createPage()
            page.ensureStoreDataLoaded()
            verify(!page.pendingPageRefresh)
            verify(!page.storePullToRefresh.enabled)
        }

        function test_pullToRefreshRefusedAtOnce() {
            store.failures = { "refreshStoreData": "Too many requests" }
            const page = createPage()
            page.manualRefreshStoreData()
            verify(page.manualRefreshInProgress)
            tryVerify(function () { return !page.manualRefreshInProgress })
            compare(subscribeHandler.callCount("fetchNodes"), 1)
            compare(page.storeErrorText.text, "Too many requests, please try again later")
        }

        // ---- Checkout choice -----------------------------------------------------------------

        function test_changedPlanWhileDialogOpenCancelsTheChoice() {
            const page = createPage()
            clickNamed(page, "storePlanOption-2-3")
            tryCompare(page.noRefundDialog, "opened", true)
            compare(page.selectedCheckoutPlanId, 2)
            compare(page.pendingCheckoutMode, "plan")
            store.plans = [vipPlan({ "unit_price": 24.99 }), simplePlan(4)]
            tryCompare(page.noRefundDialog, "visible", false)
            compare(page.selectedCheckoutPlanId, 0)
            compare(page.storeErrorText.text,
                    "This plan or duration is unavailable. Refresh this page and try again.")
        }

        function test_changedPlanDuringPurchaseChangesNothing() {
            const page = createPage()
            clickNamed(page, "storePlanOption-2-3")
            tryCompare(page.noRefundDialog, "opened", true)
            page.purchaseInProgress = true
            store.plans = [vipPlan({ "unit_price": 24.99 }), simplePlan(4)]
            compare(page.selectedCheckoutPlanId, 2)
            compare(page.selectedPlanQuantity, 3)
            verify(page.noRefundDialog.opened)
            compare(page.storeErrorText.text, "")
            page.purchaseInProgress = false
            page.noRefundDialog.close()
        }

        // Escape on the acknowledgement drops the choice it asked about: the plan row's check,
        // or the traffic reset.
        function test_escapeEndsTheChoice() {
            subscribeHandler.subscriptions = [{ "id": 77, "id_string": "77", "subscribe_id": 2,
                                                "replacement": 5, "can_reset_traffic": true }]
            const page = createPage()
            clickNamed(page, "storePlanOption-2-12")
            tryCompare(page.noRefundDialog, "opened", true)
            const radio = live(live(page, "storePlanOption-2-12"), "planRowRadio")
            verify(Qt.colorEqual(radio.border.color, Theme.accentColor), "no check while asked")
            pressEscapeOnDialog(page)
            tryCompare(page.noRefundDialog, "visible", false)
            compare(page.selectedCheckoutPlanId, 0)
            compare(page.selectedPlanQuantity, 0)
            verify(!Qt.colorEqual(radio.border.color, Theme.accentColor), "the check stayed")
            verify(!page.purchaseDrawer.opened)

            clickNamed(page, "resetTrafficCard")
            tryCompare(page.noRefundDialog, "opened", true)
            verify(page.resetTrafficMode)
            compare(page.selectedCheckoutPlanId, 0)
            // A press outside does not dismiss it.
            mouseClick(root, 5, 5)
            verify(page.noRefundDialog.opened)
            pressEscapeOnDialog(page)
            tryCompare(page.noRefundDialog, "visible", false)
            verify(!page.resetTrafficMode)
        }

        function test_acknowledgingOpensTheDrawer() {
            store.quote = { "price": 53.97, "amount": 53.97, "coupon_discount": 0 }
            const page = createPage()
            clickNamed(page, "storePlanOption-2-3")
            tryCompare(page.noRefundDialog, "opened", true)
            mouseClick(page.noRefundUnderstandButton)
            tryCompare(page.purchaseDrawer, "opened", true)
            compare(page.purchaseDrawer.selectedPaymentIndex, 0)
            compare(page.purchaseDrawer.planTitle, "VIP Monthly · 3 Months")
            compare(page.purchaseDrawer.planSubtitle, "¥53.97")
            page.purchaseDrawer.close()
        }

        function test_resetCard() {
            store.plans = [vipPlan({ "replacement": 12.5 })]
            subscribeHandler.subscriptions = [{ "id": 77, "id_string": "77", "subscribe_id": 2,
                                                "replacement": 10, "can_reset_traffic": true }]
            const page = createPage()
            verify(page.canResetCurrentTraffic)
            compare(live(page, "resetTrafficPrice").text, "¥12.50")

            // A plan missing from the catalogue: the subscription's own price.
            store.plans = [simplePlan(4)]
            compare(live(page, "resetTrafficPrice").text, "¥10.00")
            store.plans = [vipPlan({ "replacement": 12.5 })]

            // Without a payment method the card does nothing.
            store.paymentMethods = []
            compare(page.selectedPaymentIndex, -1)
            clickNamed(page, "resetTrafficCard")
            wait(0)
            verify(!page.noRefundDialog.opened)
            verify(!page.resetTrafficMode)

            // Both prices 0 hide the offer.
            subscribeHandler.subscriptions = [{ "id": 78, "id_string": "78", "subscribe_id": 4,
                                                "replacement": 0, "can_reset_traffic": true }]
            verify(!page.canResetCurrentTraffic)
            verify(!live(page, "resetTrafficCard").visible)
        }

        function test_replacedSubscriptionCancelsReset() {
            subscribeHandler.subscriptions = [{ "id": 77, "id_string": "77", "subscribe_id": 2,
                                                "replacement": 5, "can_reset_traffic": true, "token": "a" }]
            const page = createPage()
            page.openResetTrafficCheckout()
            tryCompare(page.noRefundDialog, "opened", true)
            subscribeHandler.subscriptions = [{ "id": 77, "id_string": "77", "subscribe_id": 2,
                                                "replacement": 5, "can_reset_traffic": true, "token": "b" }]
            verify(page.resetTrafficMode)
            subscribeHandler.subscriptions = [{ "id": 79, "id_string": "79", "subscribe_id": 2,
                                                "replacement": 5, "can_reset_traffic": true }]
            verify(!page.resetTrafficMode)
            tryCompare(page.noRefundDialog, "visible", false)
        }

        // ---- Rows and plain text -------------------------------------------------------------

        function test_rows() {
            const page = createPage()
            const rows = ["storePlanOption-2-1", "storePlanOption-2-3", "storePlanOption-2-12"]
            const pills = rows.map(function (n) { return live(live(page, n), "bestValuePill").visible })
            compare(pills, [false, false, true])
            compare(live(live(page, rows[2]), "pillText").text, "Great Deal")
            verify(live(live(page, rows[1]), "planRowOriginalPrice").visible)
            compare(live(live(page, rows[1]), "planRowOriginalPrice").text, "¥59.97")
            verify(!live(live(page, rows[0]), "planRowOriginalPrice").visible)
            compare(live(live(page, rows[1]), "planRowSubLabel").text, "3 Months · ¥0.60 / day")
            compare(live(page, "storePlanCapacity").text, "Monthly 100 GB traffic · Allows up to 3 devices")
            verify(live(page, "storeNoRefundNote").visible)
        }

        function test_markupShowsLiterally() {
            store.plans = [simplePlan(1, { "name": "<i>x</i>" }), simplePlan(2)]
            subscriptionPresentation.storeGroups = {
                "1": { "id": "vip", "label": "<b>VIP</b>", "description": "<u>d</u>" },
                "2": { "id": "b", "label": "B" }
            }
            const page = createPage()
            const label = live(live(page, "storePlanTab-group:vip"), "storePlanTabLabel")
            compare(label.text, "<b>VIP</b>")
            compare(label.textFormat, Text.PlainText)
            const title = live(page, "storePlanSectionTitle")
            compare(title.text, "<i>x</i>")
            compare(title.textFormat, Text.PlainText)
            compare(live(page, "storeGroupDescription").textFormat, Text.PlainText)
            verify(label.contentWidth > 50, "markup characters are drawn")
        }

        function test_badInputIsSurvived() {
            store.plans = [
                { "name": "no id", "price_options": [{ "quantity": 1, "total_price": 1 }] },
                simplePlan(5, { "price_options": "nonsense" }),
                simplePlan(6, { "price_options": ["a", "b"], "traffic": -1, "device_limit": -1,
                                "unit_time": "fortnight" }),
                simplePlan(7, { "traffic": 9223372036854775807 })
            ]
            subscriptionPresentation.storeGroups = {
                "6": { "id": "odd", "label": "Odd", "color": { "light": "not a colour", "dark": 5 } }
            }
            store.paymentMethods = [{ "id": 1, "platform": "x", "name": 5 }, { "id": 2, "platform": "y", "name": "" }]
            const page = createPage()
            verify(live(page, "storePlanSection-5"))
            const tab = live(page, "storePlanTab-group:odd")
            verify(tab)
            waitForRendering(page)
            mouseClick(tab)
            compare(live(tab, "storePlanTabLabel").color, Theme.accentColor)
            compare(live(page, "storePlanCapacity").text,
                    "Unlimited traffic · Allows unlimited devices")
            page.selectCatalogGroup("plan:7")
            verify(live(page, "storePlanCapacity").text.indexOf("TB") > 0)

            store.plans = []
            verify(live(page, "storeCatalogNotice").visible)
            compare(live(page, "storeCatalogNotice").text,
                    "This plan or duration is unavailable. Refresh this page and try again.")
            compare(page.selectedCatalogGroupId, "")
            compare(page.selectedCatalogPlanId, 0)
        }

        // The first and last rows are rounded only on their outer corners.
        function test_rowCorners_data() {
            return [{ tag: "light", dark: false }, { tag: "dark", dark: true }]
        }

        function test_rowCorners(data) {
            Theme.darkMode = data.dark
            const page = createPage()
            const first = live(page, "storePlanOption-2-1")
            const last = live(page, "storePlanOption-2-12")
            const active = Theme.activeBackgroundColor
            // TestCase.grabImage crops by the item's own x and y: grab the whole window instead.
            function pixelOf(item, x, y) {
                const point = item.mapToItem(root, x, y)
                return grabImage(root).pixel(Math.floor(point.x), Math.floor(point.y))
            }
            mouseMove(root, root.width - 2, root.height - 2)
            page.selectedCheckoutPlanId = 2
            page.selectedPlanQuantity = 1
            waitForRendering(page)
            verify(!Qt.colorEqual(pixelOf(first, 1, 1), active), "first row: top corner rounded")
            verify(Qt.colorEqual(pixelOf(first, 1, first.height - 2), active), "first row: bottom corner square")
            page.selectedPlanQuantity = 12
            waitForRendering(page)
            verify(Qt.colorEqual(pixelOf(last, 1, 3), active), "last row: top corner square")
            verify(!Qt.colorEqual(pixelOf(last, 1, last.height - 2), active), "last row: bottom corner rounded")
            verify(Qt.colorEqual(pixelOf(last, 30, 30), active), "selected fill")
            grabImage(root).save(testHarness.screenshotPath("store-rows-" + data.tag + ".png"))
        }

        // ---- A large catalogue -------------------------------------------------------------

        function test_twoHundredPlans() {
            const page = createPage()
            const plans = []
            const groups = {}
            for (let i = 1; i <= 200; ++i) {
                plans.push(vipPlan({ "id": i, "name": "Plan " + i }))
                groups[String(i)] = { "id": "all", "label": "All" }
            }
            subscriptionPresentation.storeGroups = groups
            store.getSubscriptionCount = 0
            const started = Date.now()
            store.plans = plans
            tryVerify(function () { return live(page, "storePlanSection-200") !== null })
            const elapsed = Date.now() - started
            console.log("store: 200 plans rebuilt in " + elapsed + " ms with "
                        + store.getSubscriptionCount + " getSubscription calls")
            verify(store.getSubscriptionCount <= 400, String(store.getSubscriptionCount))
            compare(page.catalogPlanSections.length, 200)
        }
    }
}
