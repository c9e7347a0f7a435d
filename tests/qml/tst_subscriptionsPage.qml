import QtQuick
import QtTest
import appclient

// The connect page: which subscription it shows, its loading and fetch failures, the empty
// state, the free-plan claim and the power button's animations (its clicks and the privilege
// dialog: tst_subscriptionsPageConnect.qml).
Item {
    id: root
    width: 420
    height: 860

    // The content panel's colour, as in the window, so light and dark screenshots read true.
    Rectangle {
        id: backdrop
        anchors.fill: parent
        color: Theme.contentBackgroundColor
    }

    SubscriptionsPageTestCase {
        name: "SubscriptionsPage"
        stage: backdrop

        // ---- Display subscription -------------------------------------------------------

        function test_displaySubscription_data() {
            return [
                { tag: "none connected shows the first", connected: null, index: 0, shown: "1", active: false },
                { tag: "connected to the third", connected: { id_string: "3", url: sub(3).url }, index: 2, shown: "3", active: true },
                { tag: "the id decides over the url", connected: { id_string: "3", url: "https://198.51.100.7/other" }, index: 2, shown: "3", active: true },
                { tag: "same url, other id", connected: { id_string: "9", url: sub(2).url }, index: 0, shown: "1", active: false },
                { tag: "no id: by url", connected: { id_string: "", url: sub(2).url }, index: 1, shown: "2", active: true }
            ]
        }

        function test_displaySubscription(data) {
            const page = createPage(true, [sub(1), sub(2), sub(3)])
            if (data.connected)
                connectTo(data.connected)
            const c = card(page)
            verify(c)
            compare(findChild(page, "subscriptionCardsList").count, 1, "exactly one plan card")
            compare(c.subscriptionIndex, data.index)
            compare(c.subData.id_string, data.shown)
            compare(c.isActiveSubscription, data.active)
            compare(findChild(page, "emptyStateFlickable").visible, false)
        }

        function test_connectedSubscriptionLeavesTheList() {
            const page = createPage(true, [sub(1), sub(2)])
            connectTo(sub(2))
            compare(card(page).subscriptionIndex, 1)
            subscribeHandler.subscriptions = [sub(1)]
            compare(card(page).subscriptionIndex, -1)
            compare(card(page).subData.id_string, "2", "the last seen record stays on screen")
            verify(card(page).isActiveSubscription)
            disconnect()
            compare(card(page).subscriptionIndex, 0)
            compare(card(page).subData.id_string, "1")
            subscribeHandler.subscriptions = []
            verify(!card(page), "no plan card without a display subscription")
            verify(findChild(page, "emptyStateFlickable").visible)
        }

        // ---- Loading ----------------------------------------------------------------------

        function test_firstLoadWaitsThenFetches() {
            const page = createPage(true, [])
            subscribeHandler.hasFetchedNodes = false
            page.ensureSubscriptionsLoaded()
            verify(page.showingSubscriptionLoadingState)
            compare(subscribeHandler.callCount("fetchNodes"), 0, "deferred")
            tryVerify(function () { return subscribeHandler.callCount("fetchNodes") === 1 })
            verify(page.pendingInitialSubscriptionLoad, "the load runs until the fetch ends")
            subscribeHandler.hasFetchedNodes = true
            subscribeHandler.subscriptions = [sub(1)]
            subscribeHandler.isLoading = false
            subscribeHandler.nodesFetched()
            verify(!page.showingSubscriptionLoadingState)
            verify(card(page))
        }

        function test_firstLoadDroppedWhenInactive() {
            const page = createPage(true, [])
            subscribeHandler.hasFetchedNodes = false
            page.ensureSubscriptionsLoaded()
            verify(findChild(page, "deferredSubscriptionRefreshTimer").running)
            page.active = false
            verify(!findChild(page, "deferredSubscriptionRefreshTimer").running,
                   "nothing is left to fetch later")
            verify(!page.showingSubscriptionLoadingState)
            compare(subscribeHandler.callCount("fetchNodes"), 0)
        }

        function test_firstLoadSkippedWhenFetched() {
            const page = createPage(true, [sub(1)])
            page.ensureSubscriptionsLoaded()
            verify(!page.showingSubscriptionLoadingState)
            verify(!findChild(page, "deferredSubscriptionRefreshTimer").running)
        }

        function test_loadStateEndsWhenLoadingFallsWithoutEndSignal() {
            const page = createPage(true, [])
            subscribeHandler.hasFetchedNodes = false
            page.ensureSubscriptionsLoaded()
            tryVerify(function () { return subscribeHandler.callCount("fetchNodes") === 1 })
            subscribeHandler.isLoading = true
            verify(findChild(page, "pageLoadingOverlay").active)
            // The handler's data is cleared: isLoading falls, no nodesFetched or fetchFailed.
            subscribeHandler.isLoading = false
            verify(!page.pendingInitialSubscriptionLoad)
            verify(!findChild(page, "pageLoadingOverlay").active, "the window-wide veil is lifted")
        }

        function test_pullRefreshRefusedFetchEndsAtOnce() {
            const page = createPage(true, [sub(1)])
            subscribeHandler.setResult("fetchNodes", false)
            page.suppressNextFetchFailure = true
            page.manualRefreshSubscriptions()
            verify(page.manualRefreshInProgress)
            verify(!page.suppressNextFetchFailure, "a pull shows its own failure")
            nextTurn()
            compare(subscribeHandler.callCount("fetchNodes"), 1)
            verify(!page.manualRefreshInProgress)

            service.connectionTransitionActive = true
            page.manualRefreshSubscriptions()
            verify(!page.manualRefreshInProgress, "no pull while a connection changes")
        }

        function test_pullGestureOnlyWhenIdle_data() {
            return [
                { tag: "idle", setup: function (page) {}, enabled: true },
                { tag: "route picker open", setup: function (page) { page.nodePickerOpen = true }, enabled: false },
                { tag: "claim running", setup: function (page) { page.claimFreeInProgress = true }, enabled: false },
                { tag: "transition", setup: function (page) { service.connectionTransitionActive = true }, enabled: false },
                { tag: "loading", setup: function (page) { page.pendingInitialSubscriptionLoad = true }, enabled: false },
                { tag: "inactive", setup: function (page) { page.active = false }, enabled: false }
            ]
        }

        function test_pullGestureOnlyWhenIdle(data) {
            const page = createPage(true, [sub(1)])
            const pull = findChild(page, "pullToRefresh")
            compare(pull.targetFlickable, findChild(page, "subscriptionCardsList"))
            data.setup(page)
            compare(pull.enabled, data.enabled)
        }

        // ---- Fetch failures ---------------------------------------------------------------

        function test_fetchFailure_data() {
            return [
                { tag: "timeout", error: "Connection timed out", flashTitle: "error_connection_restart_title", flashText: "error_connection_restart_message", field: "" },
                { tag: "unreachable", error: "Unable to connect to server", flashTitle: "error_connection_restart_title", flashText: "error_connection_restart_message", field: "" },
                { tag: "auth expired", error: "Authentication expired, please log in again", flashTitle: "error_auth_expired_title", flashText: "error_auth_expired", field: "" },
                { tag: "raw backend message", error: "Panel <b>says</b> no & \"later\"", flashTitle: "", field: "Panel <b>says</b> no & \"later\"" },
                { tag: "known phrase", error: "Too many requests", flashTitle: "", fieldKey: "error_rate_limited" },
                { tag: "empty", error: "", flashTitle: "", fieldKey: "error_unknown" }
            ]
        }

        function test_fetchFailure(data) {
            const page = createPage(true, [sub(1)])
            const flash = findChild(page, "claimFlash")
            const errorText = findChild(page, "fetchErrorText")
            page.fetchErrorMessage = "earlier failure"
            subscribeHandler.fetchFailed(data.error)
            if (data.flashTitle) {
                verify(flash.active)
                verify(!flash.success)
                compare(flash.title, Translations.t(data.flashTitle))
                compare(flash.message, Translations.t(data.flashText))
                compare(errorText.text, "")
                verify(!errorText.visible)
            } else {
                verify(!flash.active)
                compare(errorText.text, data.fieldKey ? Translations.t(data.fieldKey) : data.field)
                compare(errorText.textFormat, Text.PlainText)
                verify(errorText.visible)
                subscribeHandler.nodesFetched()
                compare(errorText.text, "", "a successful fetch clears the error")
            }
        }

        function test_hostFetchFailureIsSuppressedOnce() {
            const page = createPage(true, [sub(1)])
            page.suppressNextFetchFailure = true
            subscribeHandler.fetchFailed("Something broke")
            compare(page.fetchErrorMessage, "")
            verify(!page.suppressNextFetchFailure)
            subscribeHandler.fetchFailed("Something broke")
            compare(page.fetchErrorMessage, "Something broke")
        }

        function test_signOutClearsPageState() {
            appConfig.tunEnabled = true
            const page = createPage(true, [sub(1)])
            mouseClick(findChild(page, "powerMouseArea"))
            const dialog = elevation(page)
            tryCompare(dialog, "opened", true)
            page.fetchErrorMessage = "stale"
            page.suppressNextFetchFailure = true
            page.nodePickerOpen = true
            page.pendingSubscriptionSwitchUrl = sub(1).url
            page.manualRefreshInProgress = true
            page.claimFreeInProgress = true
            inDialog(dialog, "passwordField").text = "typed"
            service.clearCalls()

            auth.isLoggedIn = false
            tryCompare(dialog, "visible", false)
            compare(inDialog(dialog, "passwordField").text, "", "the typed password is dropped")
            compare(page.pendingConnectSubscriptionUrl, "")
            compare(page.pendingConnectAction, null)
            verify(service.callCount("clearPendingConnection") >= 1)
            compare([page.fetchErrorMessage, page.suppressNextFetchFailure, page.nodePickerOpen,
                     page.pendingSubscriptionSwitchUrl, page.manualRefreshInProgress,
                     page.claimFreeInProgress, page.pendingInitialSubscriptionLoad],
                    ["", false, false, "", false, false, false])
            compare(page.connectedSubscriptionSnapshot, ({}))
        }

        // The texts on screen under `item` (an item hidden by an ancestor counts as hidden).
        function visibleTexts(item, found) {
            found = found || []
            if (!item || !item.visible)
                return found
            if (typeof item.text === "string" && item.text !== "")
                found.push(item.text)
            for (let i = 0; i < item.children.length; ++i)
                visibleTexts(item.children[i], found)
            return found
        }

        // The first list could not be loaded: the page says so and offers a retry, and nothing
        // on it claims the account has no plan or invites a purchase or the free plan.
        function test_listLoadFailureOffersRetry() {
            const page = createPage(true, [])
            subscribeHandler.hasFetchedNodes = false
            subscribeHandler.listLoadFailed = true
            subscribeHandler.fetchFailed("Server error, please try again later")
            verify(page.showingListLoadFailure)
            const panel = findChild(page, "listLoadFailedPanel")
            verify(panel.visible)
            compare(findChild(panel, "listLoadFailedReason").text, Translations.t("error_server"))
            verify(!findChild(page, "fetchErrorText").visible, "the reason is said once, in the panel")
            for (const name of ["freeTimeButton", "noPlanSummaryCard", "emptyHeroArea",
                                "emptyNodeSelectorButton"])
                verify(!findChild(page, name).visible, name)
            const texts = visibleTexts(page)
            for (const key of ["plans_load_failed_title", "plans_load_failed_message", "plans_load_retry"])
                verify(texts.indexOf(Translations.t(key)) >= 0, key)
            for (const key of ["purchase_plan", "get_free_time", "no_purchased_subscription",
                               "no_plan"])
                verify(texts.indexOf(Translations.t(key)) < 0, key + " shown: " + texts)

            // A retry reloads, with the loading veil, and the store is never the answer.
            const retry = findChild(panel, "listLoadRetryButton")
            verify(retry.enabled)
            mouseClick(retry)
            tryCompare(subscribeHandler, "isLoading", true)
            compare(subscribeHandler.callCount("fetchNodes"), 1)
            verify(page.showingSubscriptionLoadingState)
            verify(!retry.enabled, "one retry at a time")
            subscribeHandler.isLoading = false
            subscribeHandler.fetchFailed("Server error, please try again later")
            verify(page.showingListLoadFailure)
            page.handleEmptyStateAction()
            compare(storeSpy.count, 0)
            tryCompare(subscribeHandler, "isLoading", true)
            compare(subscribeHandler.callCount("fetchNodes"), 2)

            // A list ends the state: the plan card takes the panel's place.
            subscribeHandler.isLoading = false
            subscribeHandler.listLoadFailed = false
            subscribeHandler.subscriptions = [sub(1)]
            subscribeHandler.hasFetchedNodes = true
            subscribeHandler.nodesFetched()
            verify(!page.showingListLoadFailure)
            verify(!panel.visible)
            verify(card(page))
        }

        // Until the session's first list (or its failure) is known, the page says the plans are
        // loading and offers nothing; the failure that follows gives its reason however it came:
        // a timed-out fetch, one the menu asked for quietly, a silent retry of the back end.
        function test_firstListLoadingThenItsReason_data() {
            return [
                { tag: "timed out", error: "Connection timed out", key: "error_timeout" },
                { tag: "unreachable", error: "Unable to connect to server", key: "error_connection" },
                { tag: "server error", error: "Server error, please try again later",
                  key: "error_server" },
                { tag: "quiet refresh", error: "Connection timed out", key: "error_timeout",
                  suppressed: true },
                { tag: "background retry", error: "Server error, please try again later",
                  key: "error_server", background: true }
            ]
        }
        function test_firstListLoadingThenItsReason(data) {
            const page = createPage(true, [])
            subscribeHandler.hasFetchedNodes = false
            verify(page.showingListLoading)
            verify(!page.showingListLoadFailure)
            const loading = findChild(page, "listLoadingPanel")
            verify(loading && loading.visible)
            verify(!findChild(loading, "listLoadRetryButton").visible)
            for (const name of ["freeTimeButton", "noPlanSummaryCard", "emptyHeroArea",
                                "emptyNodeSelectorButton"])
                verify(!findChild(page, name).visible, name)
            let texts = visibleTexts(page)
            verify(texts.indexOf(Translations.t("plans_loading_title")) >= 0, texts)
            for (const key of ["purchase_plan", "get_free_time", "no_purchased_subscription",
                               "no_plan", "plans_load_failed_title"])
                verify(texts.indexOf(Translations.t(key)) < 0, key + " shown: " + texts)

            page.suppressNextFetchFailure = data.suppressed === true
            subscribeHandler.listLoadFailed = true
            if (data.background)
                subscribeHandler.connectionValidationRefreshFailed(data.error)
            else
                subscribeHandler.fetchFailed(data.error)
            verify(!page.showingListLoading)
            verify(page.showingListLoadFailure)
            const panel = findChild(page, "listLoadFailedPanel")
            verify(panel === loading && panel.visible)
            compare(findChild(panel, "listLoadFailedReason").text, Translations.t(data.key))
            verify(findChild(panel, "listLoadFailedReason").visible)
            verify(!page.claimFlash.active, "the card says it; no restart is asked for")
            texts = visibleTexts(page)
            verify(texts.indexOf(Translations.t("plans_load_failed_title")) >= 0, texts)
            verify(texts.indexOf(Translations.t("plans_loading_title")) < 0, texts)
        }

        // WCAG 2 contrast ratio of two opaque colours.
        function contrast(a, b) {
            function channel(c) {
                return c <= 0.03928 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4)
            }
            function luminance(c) {
                return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b)
            }
            const la = luminance(a)
            const lb = luminance(b)
            return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05)
        }

        // `colour` as drawn under `sheet` laid over it at `alpha`.
        function under(colour, sheet, alpha) {
            return Qt.rgba(colour.r * (1 - alpha) + sheet.r * alpha,
                           colour.g * (1 - alpha) + sheet.g * alpha,
                           colour.b * (1 - alpha) + sheet.b * alpha, 1)
        }

        // The plans' loading card reads as a message, not as something disabled, in both themes,
        // while the page's veil is up for the first list: each of its texts at 4.5:1 or better
        // against the card as drawn (under whatever the veil lays over it), nothing on its way up
        // translucent.
        function test_loadingCardIsReadable_data() {
            return [{ tag: "light", dark: false }, { tag: "dark", dark: true }]
        }
        function test_loadingCardIsReadable(data) {
            Theme.darkMode = data.dark
            const page = createPage(true, [])
            subscribeHandler.hasFetchedNodes = false
            subscribeHandler.isLoading = true
            verify(page.showingListLoading)
            verify(page.pageLoadingOverlay.active, "the veil is down during the first list")
            const panel = findChild(page, "listLoadingPanel")
            const sheet = findChild(page.pageLoadingOverlay, "pageLoadingSheet")
            verify(sheet, "no veil sheet found")
            const alpha = sheet.visible ? sheet.opacity * sheet.color.a : 0
            for (const name of ["listLoadFailedTitle", "listLoadFailedMessage"]) {
                const text = findChild(panel, name)
                verify(text.visible && text.text !== "", name)
                let opacity = 1
                for (let up = text; up; up = up.parent)
                    opacity *= up.opacity
                compare(opacity, 1, name + " drawn translucent")
                const ratio = contrast(under(text.color, sheet.color, alpha),
                                       under(panel.color, sheet.color, alpha))
                verify(ratio >= 4.5, name + ": " + ratio.toFixed(2) + ":1")
            }
        }

        // A connection that is up keeps its power button while the list cannot be loaded; signed
        // out, the page is the sign-in's empty state again.
        function test_listLoadFailureKeepsTheConnectionControls() {
            const page = createPage(true, [])
            subscribeHandler.hasFetchedNodes = false
            subscribeHandler.listLoadFailed = true
            connectTo(sub(9))
            verify(page.showingListLoadFailure)
            verify(findChild(page, "emptyHeroArea").visible)
            mouseClick(findChild(page, "emptyPowerMouseArea"))
            compare(service.lastArguments("forceDisconnect"), ["user_disconnect"])
            auth.isLoggedIn = false
            verify(!page.showingListLoadFailure)
            verify(!findChild(page, "listLoadFailedPanel").visible)
            verify(findChild(page, "noPlanSummaryCard").visible)
        }

        // ---- Empty state and claim --------------------------------------------------------

        function test_emptyStatePowerButton_data() {
            return [
                { tag: "connected: stop", signedIn: true, setup: function () { connectTo(sub(9)) }, args: ["user_disconnect"] },
                { tag: "connecting: cancel", signedIn: true, setup: function () { service.isConnecting = true }, args: ["user_cancel_start"] },
                { tag: "clean-up pending", signedIn: true, setup: function () { service.connectionCleanupRequired = true }, args: ["cleanup_retry"] },
                { tag: "signed in, idle: store", signedIn: true, setup: function () {}, store: 1 },
                { tag: "signed out: sign-in", signedIn: false, setup: function () {}, login: 1 }
            ]
        }

        function test_emptyStatePowerButton(data) {
            const page = createPage(data.signedIn, [])
            data.setup()
            service.clearCalls()
            const area = findChild(page, "emptyPowerMouseArea")
            verify(area.visible)
            mouseClick(area)
            if (data.args)
                compare(service.lastArguments("forceDisconnect"), data.args)
            else
                compare(service.callCount("forceDisconnect"), 0)
            compare(storeSpy.count, data.store || 0)
            compare(loginSpy.count, data.login || 0)
            verify(findChild(page, "emptyPowerTapRing").opacity > 0, "every click taken pulses")
        }

        function test_emptyStateSummaryCardNeverDisconnects() {
            const page = createPage(true, [])
            connectTo(sub(9))
            page.handleEmptyStateAction()
            compare(service.callCount("forceDisconnect"), 0)
            compare(storeSpy.count, 1)
            service.isDisconnecting = true
            verify(!findChild(page, "emptyPowerMouseArea").enabled)
        }

        function test_formatClaimRemaining_data() {
            return [
                { tag: "30 s", seconds: 30, key: "free_plan_claim_wait_minutes", args: [1] },
                { tag: "60 s", seconds: 60, key: "free_plan_claim_wait_minutes", args: [1] },
                { tag: "61 s", seconds: 61, key: "free_plan_claim_wait_minutes", args: [2] },
                { tag: "3599 s", seconds: 3599, key: "free_plan_claim_wait_hours_only", args: [1] },
                { tag: "3600 s", seconds: 3600, key: "free_plan_claim_wait_hours_only", args: [1] },
                { tag: "3601 s", seconds: 3601, key: "free_plan_claim_wait_hours", args: [1, 1] },
                { tag: "5400 s", seconds: 5400, key: "free_plan_claim_wait_hours", args: [1, 30] },
                { tag: "86400 s", seconds: 86400, key: "free_plan_claim_wait_hours_only", args: [24] },
                { tag: "90061 s", seconds: 90061, key: "free_plan_claim_wait_hours", args: [25, 2] },
                { tag: "negative", seconds: -5, key: "free_plan_claim_wait_minutes", args: [1] },
                { tag: "missing", seconds: undefined, key: "free_plan_claim_wait_minutes", args: [1] }
            ]
        }

        function test_formatClaimRemaining(data) {
            const page = createPage(true, [])
            let expected = Translations.t(data.key)
            for (const value of data.args)
                expected = expected.arg(value)
            compare(page.formatClaimRemaining(data.seconds), expected)
        }

        function test_claimInsideNestedLoop() {
            subscribeHandler.setBlockingMs("claimFreeSubscription", 150)
            const page = createPage(true, [])
            const button = findChild(page, "freeTimeButton")
            const flash = findChild(page, "claimFlash")
            const shown = []
            const recordFlash = function () { if (flash.active) shown.push(flash.title) }
            flash.activeChanged.connect(recordFlash)
            let during = null
            const secondTap = function () {
                during = { progress: page.claimFreeInProgress, enabled: button.enabled,
                           text: findChild(page, "freeTimeButtonText").text }
                mouseClick(button)
                page.claimFreePlan()
            }
            subscribeHandler.blockingCallStarted.connect(secondTap)
            mouseClick(button)
            subscribeHandler.blockingCallStarted.disconnect(secondTap)
            flash.activeChanged.disconnect(recordFlash)
            compare(during, { progress: true, enabled: false, text: Translations.t("processing") })
            compare(subscribeHandler.callCount("claimFreeSubscription"), 1)
            compare(shown, [Translations.t("free_plan_claimed_title")])
            verify(flash.success)
            compare(flash.message, Translations.t("free_plan_claimed_message"))
            verify(!page.claimFreeInProgress)
            verify(button.enabled)
        }

        function test_claimOutcome_data() {
            return [
                { tag: "wait time", outcome: "unavailable", seconds: 3601, title: "free_plan_claim_unavailable_title", text: "wait" },
                { tag: "unavailable without time", outcome: "unavailable", seconds: 0, title: "free_plan_claim_unavailable_title", textKey: "free_plan_claim_unavailable" },
                { tag: "timeout", outcome: "failed", error: "Connection timed out", title: "error_connection_restart_title", textKey: "error_connection_restart_message" },
                { tag: "auth expired", outcome: "failed", error: "Authentication expired, please log in again", title: "error_auth_expired_title", textKey: "error_auth_expired" },
                { tag: "not logged in", outcome: "failed", error: "Not logged in", title: "free_plan_claim_failed_title", textKey: "error_auth_required" },
                { tag: "unknown message", outcome: "failed", error: "Plan <i>gone</i>", title: "free_plan_claim_failed_title", text: "Plan <i>gone</i>" },
                { tag: "sign-in changed", outcome: "none" }
            ]
        }

        function test_claimOutcome(data) {
            subscribeHandler.claimOutcome = data.outcome
            subscribeHandler.claimRemainingSeconds = data.seconds || 0
            subscribeHandler.claimError = data.error || ""
            const page = createPage(true, [])
            const flash = findChild(page, "claimFlash")
            mouseClick(findChild(page, "freeTimeButton"))
            compare(subscribeHandler.callCount("claimFreeSubscription"), 1)
            verify(!page.claimFreeInProgress)
            if (!data.title) {
                verify(!flash.active)
                return
            }
            verify(flash.active)
            verify(!flash.success)
            compare(flash.title, Translations.t(data.title))
            compare(flash.message, data.text === "wait" ? page.formatClaimRemaining(data.seconds)
                                 : data.textKey ? Translations.t(data.textKey) : data.text)
        }

        function test_claimButtonRefusals() {
            const page = createPage(false, [])
            const button = findChild(page, "freeTimeButton")
            mouseClick(button)
            compare(loginSpy.count, 1)
            verify(!page.claimFreeInProgress)
            compare(subscribeHandler.callCount("claimFreeSubscription"), 0)

            auth.isLoggedIn = true
            page.active = false
            tryCompare(button, "opacity", 0.68)
            mouseClick(button)
            page.active = true
            service.connectionTransitionActive = true
            verify(!button.enabled)
            mouseClick(button)
            compare(subscribeHandler.callCount("claimFreeSubscription"), 0)

            service.connectionTransitionActive = false
            // A press released outside the button does not claim.
            mousePress(button, 20, 20)
            mouseMove(button, 20, button.height + 40)
            mouseRelease(button, 20, button.height + 40)
            compare(subscribeHandler.callCount("claimFreeSubscription"), 0)
        }

        // ---- Animations -------------------------------------------------------------------

        // A reference animation started in the same frame measures time on the animation clock,
        // which is what the user sees; the wall clock of a test display runs apart from it.
        QtObject { id: clock; property real ms: 0 }
        NumberAnimation { id: clockAnim; target: clock; property: "ms"; from: 0; to: 3000; duration: 3000 }

        function test_progressRingSweepsDuringTransition() {
            const page = createPage(true, [sub(1)])
            const ring = findChild(page, "powerProgressRing")
            compare(ring.sweepDeg, 0)
            verify(!ring.visible)
            // Read in the sweep's own changes, not by polling; a stalled machine advances both
            // in one long step, which widens each window by that step.
            let half = -1
            let full = -1
            let step = 0
            let last = 0
            const onClock = function () { step = Math.max(step, clock.ms - last); last = clock.ms }
            const onSweep = function () {
                if (half < 0 && ring.sweepDeg >= 180)
                    half = clock.ms
                if (full < 0 && ring.sweepDeg >= 359.5)
                    full = clock.ms
            }
            clock.msChanged.connect(onClock)
            ring.sweepDegChanged.connect(onSweep)
            service.isConnecting = true
            service.connectionTransitionActive = true
            clockAnim.restart()
            last = 0
            verify(ring.visible)
            tryVerify(function () { return full >= 0 }, 10000)
            clock.msChanged.disconnect(onClock)
            ring.sweepDegChanged.disconnect(onSweep)
            clockAnim.stop()
            verify(half >= 600 - step && half <= 950 + step, "half way at " + half + " ms")
            verify(full >= 1300 - step && full <= 1600 + step, "closed at " + full + " ms")
            compare(card(page).statusText, Translations.t("connecting_status"))
            service.isConnecting = false
            service.connectionTransitionActive = false
            compare(ring.sweepDeg, 0, "back to rest at once")
            verify(!ring.visible)
        }

        function test_cardCreatedDuringTransitionSweepsFromZero() {
            service.isDisconnecting = true
            service.connectionTransitionActive = true
            const page = createPage(true, [sub(1)])
            const ring = findChild(page, "powerProgressRing")
            verify(ring.visible)
            tryVerify(function () { return ring.sweepDeg > 0 })
            compare(card(page).statusText, Translations.t("disconnecting_status"))
        }

        function test_reconnectFlash() {
            const page = createPage(true, [sub(1), sub(2)])
            connectTo(sub(2))
            const c = card(page)
            const ring = findChild(page, "powerProgressRing")
            page.flashReconnect(0)
            verify(!c.reconnectInProgress, "another card's index does nothing")
            // When the ring hides, read in its own change on the animation clock: sampled, a
            // stalled machine may run the whole unwind between two looks. The reference clock
            // starts first, so in every frame it has moved before the flash reads it.
            let hiddenAt = -1
            let sweepWhenHidden = -1
            const onRing = function () {
                if (!ring.visible && hiddenAt < 0) {
                    hiddenAt = clock.ms
                    sweepWhenHidden = ring.sweepDeg
                }
            }
            ring.visibleChanged.connect(onRing)
            clockAnim.restart()
            page.flashReconnect(1)
            verify(c.reconnectInProgress)
            verify(!c.displayedConnected)
            compare(c.statusText, Translations.t("connecting_status"))
            tryVerify(function () { return hiddenAt >= 0 }, 10000)
            ring.visibleChanged.disconnect(onRing)
            clockAnim.stop()
            verify(!c.reconnectInProgress)
            compare(sweepWhenHidden, 0, "the ring unwinds before it hides")
            // The sweep takes 1500 ms and the unwind 180 ms of the animation clock.
            verify(hiddenAt >= 1679.5, "hidden after " + hiddenAt + " ms, before its unwind")
            verify(c.displayedConnected)

            page.flashReconnect(1)
            service.isDisconnecting = true
            service.connectionTransitionActive = true
            verify(!c.reconnectInProgress, "a transition stops the flash")
        }

        function pulseLeavesHoverIntact(page, buttonName, ringName, flashName, areaName) {
            const button = findChild(page, buttonName)
            const ring = findChild(page, ringName)
            const flash = findChild(page, flashName)
            const area = findChild(page, areaName)
            mouseMove(area, area.width / 2, area.height / 2)
            tryCompare(area, "containsMouse", true)
            tryCompare(button, "scale", 1.08)
            mouseClick(area)
            tryVerify(function () { return ring.opacity > 0 })
            tryVerify(function () { return ring.opacity === 0 && ring.scale === 0.86
                                          && flash.opacity === 0 && flash.scale === 0.78 })
            compare(button.scale, 1.08)
            mouseMove(root, 2, 2)
            tryCompare(button, "scale", 1.0, 5000, "hover still shrinks the button after a pulse")
            mouseMove(area, area.width / 2, area.height / 2)
            tryCompare(button, "scale", 1.08, 5000, "and grows it again")
            mouseMove(root, 2, 2)
            tryCompare(button, "scale", 1.0)
        }

        function test_pulseKeepsHoverRule() {
            const page = createPage(true, [sub(1)])
            connectTo(sub(1))
            pulseLeavesHoverIntact(page, "powerButton", "powerTapRing", "powerTapFlash", "powerMouseArea")
            compare(service.callCount("ToggleConnection"), 1)
        }

        function test_emptyPulseKeepsHoverRule() {
            const page = createPage(false, [])
            pulseLeavesHoverIntact(page, "emptyPowerButton", "emptyPowerTapRing", "emptyPowerTapFlash",
                                   "emptyPowerMouseArea")
            compare(loginSpy.count, 1)
        }

        // ---- Look -------------------------------------------------------------------------

        function test_screenshots() {
            for (const dark of [false, true]) {
                Theme.darkMode = dark
                const mode = dark ? "dark" : "light"
                let page = createPage(true, [sub(1, { "name": "Premium", "traffic": 107374182400,
                                                      "download": 21474836480, "upload": 5368709120,
                                                      "expire_time": Date.now() + 30 * 86400000 })])
                waitForRendering(page)
                grabImage(page).save(testHarness.screenshotPath("subscriptionsPage-idle-" + mode + ".png"))
                connectTo(sub(1))
                service.selectedProxy = "US-VIP-01"
                waitForRendering(page)
                compare(card(page).statusText.indexOf(Translations.t("connected_status_with_route").arg("")), 0)
                grabImage(page).save(testHarness.screenshotPath("subscriptionsPage-connected-" + mode + ".png"))
                disconnect()
                page.visible = false
                page = createPage(true, [])
                waitForRendering(page)
                grabImage(page).save(testHarness.screenshotPath("subscriptionsPage-empty-" + mode + ".png"))
                page.visible = false
                page = createPage(true, [])
                subscribeHandler.hasFetchedNodes = false
                subscribeHandler.listLoadFailed = true
                subscribeHandler.fetchFailed("Server error, please try again later")
                waitForRendering(page)
                grabImage(page).save(testHarness.screenshotPath("subscriptionsPage-loadFailed-" + mode + ".png"))
                subscribeHandler.listLoadFailed = false
                page.visible = false
            }
        }
    }
}
