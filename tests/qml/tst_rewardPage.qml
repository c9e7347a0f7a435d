import QtQuick
import QtTest
import appclient

// The reward page: signed-out placeholders, the invite copy, the redeem refusals, a redemption
// through the store's test face and how it ends, and re-validation of the open plan.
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
        RewardPage {
            width: 400
            height: 840
        }
    }

    SignalSpy { id: loginSpy; signalName: "loginRequested" }

    // Time as the page's timers see it: both run on the animation clock, which under a virtual
    // display may run ahead of or behind the wall clock.
    QtObject { id: animationTime; property real ms: 0 }
    NumberAnimation {
        id: animationClock
        target: animationTime; property: "ms"; from: 0; to: 10000; duration: 10000
    }

    TextEdit { id: pasteTarget; width: 1; height: 1 }

    TestCase {
        name: "RewardPage"
        when: windowShown

        function monthly(extra) {
            return Object.assign({
                "id": 2, "name": "VIP Monthly", "unit_price": 30, "unit_time": "Month", "show": true,
                "sell": true, "quantities": [1, 3], "discount": [], "traffic": 0, "device_limit": 3,
                "reset_cycle": 1
            }, extra || {})
        }

        function init() {
            auth.resetFake()
            auth.isLoggedIn = true
            auth.userBalance = 30
            auth.userReferCode = "ALICE01"
            store.failures = {}
            store.activePaidPlanIds = []
            store.hasPurchaseEligibility = true
            store.hasStoreData = true
            store.hasBalancePaymentMethod = true
            store.plans = [monthly()]
            store.orderNumber = "R1"
            store.checkout = { "type": "balance" }
            store.setBlockingMs("createBalanceOrder", 0)
            store.clearCalls()
        }

        // True while a layout under `item` has not placed its children yet.
        function polishPending(item) {
            if (isPolishScheduled(item))
                return true
            const children = item.children || []
            for (let i = 0; i < children.length; ++i) {
                if (polishPending(children[i]))
                    return true
            }
            return false
        }

        function createPage(active) {
            const page = createTemporaryObject(pageComponent, stage, { "active": active !== false })
            verify(page)
            waitForRendering(page)
            // The columns place their items when the window polishes them: a click before that
            // lands where another item lies (the redeem button shares the invite button's
            // unplaced spot).
            tryVerify(function () { return !polishPending(page) }, 5000, "the page is laid out")
            loginSpy.target = page
            loginSpy.clear()
            store.clearCalls()
            auth.clearCalls()
            subscribeHandler.clearCalls()
            return page
        }

        function text(page, name) { return findChild(page, name).text }

        function test_signedOut() {
            auth.isLoggedIn = false
            const page = createPage()
            compare(text(page, "inviteTitle"), "Please log in")
            compare(page.inviteActionButton.text, "Log In")
            compare(text(page, "redeemOptionLabel"), "--")
            compare(text(page, "redeemOptionCost"), "--")
            compare(text(page, "pointsBalanceText"), "Log in to view your reward points.")
            verify(page.redeemButton.enabled)
            compare(page.redeemButton.text, "Redeem")
            verify(!page.rewardPullToRefresh.enabled)
            mouseClick(page.inviteActionButton)
            mouseClick(page.redeemButton)
            compare(loginSpy.count, 2)
            compare(store.callCount("ensureStoreData"), 0)
        }

        function test_signedInShowsTheOffer() {
            const page = createPage()
            compare(text(page, "inviteTitle"), "My Invite Code")
            compare(text(page, "inviteCodeText"), "ALICE01")
            compare(text(page, "pointsBalanceText"), "30.00")
            compare(text(page, "redeemOptionLabel"), "Monthly Pass")
            compare(text(page, "redeemOptionCost"), "30 points")
            store.plans = [monthly({ "unit_time": "Year", "unit_price": 12.5 })]
            compare(text(page, "redeemOptionLabel"), "1 yr")
            compare(text(page, "redeemOptionCost"), "12.50 points")
            Translations.currentLanguage = "zh-Hant"
            compare(text(page, "redeemOptionLabel"), "1年")
            Translations.currentLanguage = "en"
            store.plans = [monthly({ "unit_time": "quarter" })]
            compare(text(page, "redeemOptionLabel"), "1 quarter")
        }

        function test_loadsOncePerSession() {
            const page = createPage(false)
            page.active = true
            compare(auth.callCount("refreshUserInfo"), 1)
            compare(store.callCount("ensureStoreData"), 1)
            page.active = false
            page.active = true
            compare(auth.callCount("refreshUserInfo"), 1)
            compare(store.callCount("ensureStoreData"), 2)
        }

        function test_refusals() {
            auth.userBalance = 29.99
            const page = createPage()
            mouseClick(page.redeemButton)
            compare(page.redeemButton.text, "Insufficient balance")
            verify(page.redeemBalanceInsufficient)
            compare(page.redeemFlash.title, "Redemption failed")
            verify(!page.redeemCheckoutDrawer.opened)
            tryCompare(page.redeemButton, "text", "Redeem", 10000)

            auth.userBalance = 30
            store.hasBalancePaymentMethod = false
            mouseClick(page.redeemButton)
            compare(page.redeemButton.text, "Redemption unavailable")
            verify(!page.redeemCheckoutDrawer.opened)
        }

        function test_planTheStoreCannotPrice() {
            store.plans = [monthly({ "quantities": [3] })]
            const page = createPage()
            verify(!page.rewardStorePlanReady)
            // Said once, across the row, with no cost beside it.
            const label = findChild(page, "redeemOptionLabel")
            compare(label.text, "This plan or duration is unavailable. Refresh this page and try again.")
            verify(!findChild(page, "redeemOptionCost").visible)
            verify(!label.truncated, "the sentence fits its two lines")
            verify(!page.redeemButton.enabled)
        }

        // A store load already running when the refresh asks may end with storeDataChanged
        // alone (it covered only the site configuration): the veil still lifts.
        function test_refreshEndsWithTheRunningLoad() {
            const page = createPage()
            page.manualRefreshRewards()
            verify(page.manualRefreshInProgress)
            verify(findChild(page, "rewardLoadingOverlay").active)
            tryCompare(page, "manualRefreshInProgress", false)
            compare(store.callCount("refreshStoreData"), 1)
            compare(auth.callCount("refreshUserInfo"), 1)
            verify(!findChild(page, "rewardLoadingOverlay").active)
        }

        function test_redemption() {
            const page = createPage()
            mouseClick(page.redeemButton)
            tryCompare(page.redeemCheckoutDrawer, "opened", true)
            compare(page.redeemCheckoutDrawer.planTitle, "VIP Monthly · Monthly Pass")
            verify(page.redeemCheckoutDrawer.submitButton.enabled)
            mouseClick(page.redeemCheckoutDrawer.submitButton)
            compare(store.lastArguments("createBalanceOrder"), [2, 1])
            compare(store.lastArguments("checkoutOrder"), ["R1", ""])
            tryCompare(page.redeemCheckoutDrawer, "visible", false)
            verify(!page.redeemCheckoutInProgress)
            compare(page.redeemFlash.title, "Redeemed")
            compare(auth.callCount("refreshUserInfo"), 1)
            compare(subscribeHandler.callCount("fetchNodes"), 1)
        }

        function test_linkReplyEndsTheRedemption() {
            store.checkout = { "type": "url", "checkout_url": "https://pay.test/r" }
            testHarness.clearOpenedUrls()
            const page = createPage()
            mouseClick(page.redeemButton)
            tryCompare(page.redeemCheckoutDrawer, "opened", true)
            page.redeemCheckoutDrawer.submitRequested()
            verify(!page.redeemCheckoutInProgress)
            verify(page.redeemCheckoutDrawer.opened)
            compare(page.redeemDrawerErrorMessage, "The payment could not be completed. Please try again.")
            compare(page.redeemFlash.title, "Redemption failed")
            compare(testHarness.openedUrls, [])
            // Another order's completion does not count.
            store.balanceCheckoutCompleted("other")
            verify(page.redeemCheckoutDrawer.opened)
            page.redeemCheckoutDrawer.close()
        }

        function test_failuresWhileTheDrawerIsOpen() {
            const page = createPage()
            mouseClick(page.redeemButton)
            tryCompare(page.redeemCheckoutDrawer, "opened", true)
            // No redemption runs: the drawer shows it, no flash.
            store.operationFailed("Too many requests")
            compare(page.redeemDrawerErrorMessage, "Too many requests, please try again later")
            compare(page.redeemFlash.title, "")
            store.failures = { "createBalanceOrder": "<b>x</b>" }
            page.redeemCheckoutDrawer.submitRequested()
            compare(page.redeemDrawerErrorMessage, "<b>x</b>")
            compare(page.redeemFlash.title, "Redemption failed")
            compare(findChild(page.redeemCheckoutDrawer.contentItem, "drawerErrorText").textFormat, Text.PlainText)
            store.operationFailed("Connection timed out")
            tryCompare(page.redeemCheckoutDrawer, "visible", false)
            compare(page.redeemFlash.title, "Connection error")
        }

        function test_changedPlanClosesTheDrawer() {
            const page = createPage()
            mouseClick(page.redeemButton)
            tryCompare(page.redeemCheckoutDrawer, "opened", true)
            store.plans = [monthly({ "name": "Other name" })]
            tryCompare(page.redeemCheckoutDrawer, "visible", false)
            compare(page.redeemFlash.message,
                    "This plan or duration is unavailable. Refresh this page and try again.")
        }

        function test_copyInviteCode() {
            const page = createPage()
            mouseClick(page.inviteActionButton)
            animationClock.restart()
            compare(page.clipboardProxy.text, "ALICE01")
            compare(page.clipboardProxy.selectedText, "ALICE01")
            verify(page.inviteCopied)
            compare(page.inviteActionButton.text, "Copied")
            // The X clipboard answers through the display server.
            tryVerify(function () {
                pasteTarget.text = ""
                pasteTarget.paste()
                return pasteTarget.text === "ALICE01"
            }, 10000, "the clipboard holds the invite code")
            // A second copy while the first still shows: "Copied" lasts from the second one.
            tryVerify(function () { return animationTime.ms >= 800 }, 10000)
            mouseClick(page.inviteActionButton)
            animationClock.restart()
            verify(page.inviteCopied)
            tryCompare(page, "inviteCopied", false, 10000)
            animationClock.stop()
            verify(animationTime.ms >= 1500, "lasts from the last click: " + animationTime.ms)
        }

        function test_markupInTheCode() {
            auth.userReferCode = "<i>A</i>"
            const page = createPage()
            compare(text(page, "inviteCodeText"), "<i>A</i>")
            compare(findChild(page, "inviteCodeText").textFormat, Text.PlainText)
        }
    }
}
