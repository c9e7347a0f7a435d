import QtQuick
import QtQuick.Controls
import QtTest
import appclient

// The connect page: which subscription it shows, its loading and fetch failures, the power
// button and the connect actions behind it, the privilege dialog, the free-plan claim and the
// power button's animations.
Item {
    id: root
    width: 420
    height: 860

    // The content panel's colour, as in the window, so light and dark screenshots read true.
    Rectangle {
        id: stage
        anchors.fill: parent
        color: Theme.contentBackgroundColor
    }

    TestCase {
        id: testCase
        name: "SubscriptionsPage"
        when: windowShown

        Component {
            id: pageComponent
            SubscriptionsPage {
                width: 400
                height: 840
                active: true
            }
        }

        SignalSpy { id: messageSpy; signalName: "showMessage" }
        SignalSpy { id: loginSpy; signalName: "loginRequested" }
        SignalSpy { id: storeSpy; signalName: "openStoreRequested" }

        function init() {
            auth.resetFake()
            auth.isInitializing = false
            service.isConnected = false
            service.isConnecting = false
            service.isDisconnecting = false
            service.connectionTransitionActive = false
            service.connectionCleanupRequired = false
            service.connectedSubscription = ""
            service.connectedSubscriptionIdString = ""
            service.selectedProxy = ""
            service.rejectTunEnabledWrites = false
            service.hasPrivileges = false
            service.tunEnabled = false
            service.requiresPasswordInput = true
            service.acceptedPassword = ""
            service.privilegesAfterRequest = true
            service.privilegeFailureReason = ""
            service.setResult("selectSubscription", true)
            service.setBlockingMs("requestPrivilegesWithPassword", 0)
            appConfig.tunEnabled = false
            subscribeHandler.isLoading = false
            subscribeHandler.hasFetchedNodes = false
            subscribeHandler.listLoadFailed = false
            subscribeHandler.subscriptions = []
            subscribeHandler.claimOutcome = "claimed"
            subscribeHandler.claimRemainingSeconds = 0
            subscribeHandler.claimError = ""
            subscribeHandler.loadingOnFetch = true
            subscribeHandler.setBlockingMs("claimFreeSubscription", 0)
            subscribeHandler.setResult("fetchNodes", true)
            subscribeHandler.setResult("connectionUsabilityIssueForSubscription", "")
            subscribeHandler.setResult("connectionUsabilityIssueForSubscriptionIdString", "")
            subscribeHandler.setResult("hasAvailableRouteForSubscription", true)
            Theme.darkMode = false
        }

        function cleanup() {
            Theme.darkMode = false
        }

        function sub(n, extra) {
            return Object.assign({
                "id": n, "id_string": String(n), "name": "Plan " + n, "tier": "vip",
                "url": "https://198.51.100.7/api/subscribe?token=t" + n,
                "has_remaining_traffic": true
            }, extra || {})
        }

        function createPage(signedIn, subscriptions) {
            auth.isLoggedIn = signedIn
            subscribeHandler.subscriptions = subscriptions || []
            subscribeHandler.hasFetchedNodes = signedIn
            const page = createTemporaryObject(pageComponent, stage)
            verify(page, "SubscriptionsPage could not be created")
            for (const spy of [messageSpy, loginSpy, storeSpy]) {
                spy.target = page
                spy.clear()
            }
            service.clearCalls()
            subscribeHandler.clearCalls()
            return page
        }

        function connectTo(subscription) {
            service.connectedSubscriptionIdString = subscription.id_string
            service.connectedSubscription = subscription.url
            service.isConnected = true
        }

        function disconnect() {
            service.isConnected = false
            service.connectedSubscriptionIdString = ""
            service.connectedSubscription = ""
        }

        function card(page) { return findChild(page, "subscriptionCard") }
        function methods(fake, wanted) {
            return fake.calls.map(function (c) { return c.method })
                             .filter(function (m) { return wanted.indexOf(m) >= 0 })
        }
        function nextTurn() { wait(0); wait(0) }
        function elevation(page) { return findChild(page, "elevationDialog") }
        function inDialog(dialog, name) { return findChild(dialog.contentItem, name) }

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

        // ---- Power button -----------------------------------------------------------------

        function test_powerClickConnectsInProxyMode() {
            const page = createPage(true, [sub(1), sub(2)])
            service.hasPrivileges = true
            service.tunEnabled = true
            service.hasPrivileges = false
            service.clearCalls()
            mouseClick(findChild(page, "powerMouseArea"))
            compare(methods(service, ["setTunEnabled", "selectSubscription", "ToggleConnection"]),
                    ["setTunEnabled", "selectSubscription", "ToggleConnection"])
            compare(service.lastArguments("setTunEnabled"), [false])
            compare(service.lastArguments("selectSubscription"), [sub(1).url])
            verify(!service.tunEnabled)
            verify(findChild(page, "powerTapRing").opacity > 0, "the tap pulse plays")
            compare(messageSpy.count, 0)
        }

        function test_powerClick_data() {
            return [
                { tag: "signed out", signedIn: false, setup: function () {}, calls: [], login: 1 },
                { tag: "signed out while disconnecting", signedIn: false,
                  setup: function () { service.isDisconnecting = true }, calls: [], login: 1 },
                { tag: "connecting cancels the start", signedIn: true,
                  setup: function () { service.isConnecting = true; service.connectionTransitionActive = true },
                  calls: ["forceDisconnect"], args: ["user_cancel_start"], pulse: true },
                { tag: "disconnecting ignores", signedIn: true,
                  setup: function () { service.isDisconnecting = true; service.connectionTransitionActive = true },
                  calls: [] },
                { tag: "connected stops", signedIn: true,
                  setup: function () { connectTo(sub(1)) }, calls: ["ToggleConnection"], pulse: true },
                { tag: "no traffic left", signedIn: true, subscription: sub(1, { "has_remaining_traffic": false }),
                  setup: function () {}, calls: [], dialog: "noRemainingTrafficDialog" },
                { tag: "no route", signedIn: true,
                  setup: function () { subscribeHandler.setResult("hasAvailableRouteForSubscription", false) },
                  calls: [], message: "no_available_route_title" },
                { tag: "no url", signedIn: true, subscription: sub(1, { "url": "" }),
                  setup: function () {}, calls: [], message: "no_available_route_title" }
            ]
        }

        function test_powerClick(data) {
            const page = createPage(data.signedIn, [data.subscription || sub(1)])
            data.setup()
            service.clearCalls()
            mouseClick(findChild(page, "powerMouseArea"))
            const acting = ["forceDisconnect", "ToggleConnection", "selectSubscription", "setTunEnabled"]
            compare(methods(service, acting), data.calls)
            if (data.args)
                compare(service.lastArguments(data.calls[0]), data.args)
            compare(loginSpy.count, data.login || 0)
            compare(findChild(page, "powerTapRing").opacity > 0, !!data.pulse, "pulse only when acting")
            if (data.dialog)
                tryCompare(findChild(page, data.dialog), "opened", true)
            if (data.message) {
                compare(messageSpy.count, 1)
                compare(messageSpy.signalArguments[0][0], Translations.t(data.message))
            } else {
                compare(messageSpy.count, 0)
            }
        }

        function test_switchToAnotherSubscription() {
            // Connected to a subscription the page holds no record of: the card shows the first.
            const page = createPage(true, [sub(1)])
            connectTo({ id_string: "7", url: "https://198.51.100.7/api/subscribe?token=gone" })
            compare(card(page).subscriptionIndex, 0)
            verify(!card(page).isActiveSubscription)
            service.clearCalls()
            // The stop completes within the call.
            const stopAtOnce = function (method, args) {
                if (method !== "forceDisconnect")
                    return
                disconnect()
                service.connectionTransitionChanged()
            }
            service.called.connect(stopAtOnce)
            mouseClick(findChild(page, "powerMouseArea"))
            service.called.disconnect(stopAtOnce)
            compare(service.lastArguments("forceDisconnect"), ["subscription_switch"])
            compare(service.callCount("ToggleConnection"), 0, "resumed only from the event loop")
            nextTurn()
            compare(methods(service, ["selectSubscription", "ToggleConnection"]),
                    ["selectSubscription", "ToggleConnection"])
            compare(service.lastArguments("selectSubscription"), [sub(1).url])
            compare(page.pendingSubscriptionSwitchUrl, "")
        }

        function test_queuedSwitchFollowsTheIdToANewUrl() {
            const page = createPage(true, [sub(1)])
            service.connectionCleanupRequired = true
            verify(page.startOrQueueSubscriptionConnection(sub(1).url))
            compare(service.lastArguments("forceDisconnect"), ["cleanup_retry"])
            compare(page.pendingSubscriptionSwitchId, "1")
            subscribeHandler.subscriptions = [sub(1, { "url": "https://198.51.100.7/api/subscribe?token=new" })]
            service.connectionCleanupRequired = false
            service.connectionTransitionChanged()
            nextTurn()
            compare(service.lastArguments("selectSubscription"),
                    ["https://198.51.100.7/api/subscribe?token=new"])
            compare(service.callCount("ToggleConnection"), 1)
        }

        function test_queuedSwitchEnds() {
            const page = createPage(true, [sub(1), sub(2)])
            service.connectionCleanupRequired = true
            page.startOrQueueSubscriptionConnection(sub(2).url)
            service.connectionFailed("Failed to stop VPN")
            compare(page.pendingSubscriptionSwitchUrl, sub(2).url, "kept while clean-up is needed")
            service.connectionCleanupRequired = false
            service.connectionFailed("Failed to start VPN")
            compare(page.pendingSubscriptionSwitchUrl, "", "dropped by a failure without clean-up")

            // The destination left the list before the switch resumed.
            page.queuePendingSubscriptionSwitch(sub(2).url)
            subscribeHandler.subscriptions = [sub(1)]
            page.continuePendingSubscriptionSwitch()
            compare(messageSpy.count, 1)
            compare(messageSpy.signalArguments[0][0], Translations.t("subscription_verify_failed_title"))
            compare(service.callCount("selectSubscription"), 0)
        }

        function test_privilegeRequestWithoutPassword_data() {
            return [
                { tag: "granted here", result: true, privileges: true, started: 1, cleared: 1 },
                { tag: "refused", result: false, privileges: false, started: 0, cleared: 1 },
                { tag: "restarting", result: true, privileges: false, started: 0, cleared: 0 }
            ]
        }

        function test_privilegeRequestWithoutPassword(data) {
            appConfig.tunEnabled = true
            service.requiresPasswordInput = false
            const page = createPage(true, [sub(1)])
            const grant = function (method) {
                if (method === "requestPrivileges")
                    service.hasPrivileges = data.privileges
            }
            service.called.connect(grant)
            service.setResult("requestPrivileges", data.result)
            page.connectWithPrivilegeCheck(sub(1).url, function () { service.ToggleConnection() },
                                           "US-VIP-01", false)
            service.called.disconnect(grant)
            compare(service.lastArguments("preparePendingConnection"), [sub(1).url, "US-VIP-01", false])
            compare(service.callCount("ToggleConnection"), data.started)
            compare(service.callCount("clearPendingConnection"), data.cleared)
            compare(elevation(page), null, "the password dialog was made")
            compare(messageSpy.count, 0)
        }

        // An installation the user can change gets no capability: the reason, which names the way
        // on, is shown at once instead of a wrong-password text, and no password is asked for.
        function test_untrustedInstallationShowsItsReason() {
            appConfig.tunEnabled = true
            service.requiresPasswordInput = false
            service.privilegeFailureReason = "tunnel_installation_untrusted"
            service.setResult("requestPrivileges", false)
            const page = createPage(true, [sub(1)])
            page.connectWithPrivilegeCheck(sub(1).url, function () { service.ToggleConnection() },
                                           "", false)
            compare(messageSpy.count, 1)
            compare(messageSpy.signalArguments[0][1], Translations.t("tunnel_installation_untrusted"))

            service.requiresPasswordInput = true
            const cleared = service.callCount("clearPendingConnection")
            mouseClick(findChild(page, "powerMouseArea"))
            compare(service.callCount("checkTunnelInstallation"), 1)
            compare(elevation(page), null, "the password dialog was made")
            compare(messageSpy.count, 2)
            compare(messageSpy.signalArguments[1][0], Translations.t("admin_privileges_required"))
            compare(messageSpy.signalArguments[1][1], Translations.t("tunnel_installation_untrusted"))
            compare(service.callCount("requestPrivilegesWithPassword"), 0)
            compare(service.callCount("clearPendingConnection"), cleared + 1)

            // Found only by the password request (the installation changed meanwhile): said in the
            // dialog.
            service.privilegeFailureReason = ""
            mouseClick(findChild(page, "powerMouseArea"))
            const dialog = elevation(page)
            tryCompare(dialog, "opened", true)
            service.privilegeFailureReason = "tunnel_installation_untrusted"
            service.setResult("requestPrivilegesWithPassword", false)
            inDialog(dialog, "passwordField").text = "any"
            mouseClick(inDialog(dialog, "submitButton"))
            compare(inDialog(dialog, "elevationErrorText").text,
                    Translations.t("tunnel_installation_untrusted"))
            dialog.close()
        }

        function test_tunnelModeRefusedStartsNothing() {
            appConfig.tunEnabled = true
            service.hasPrivileges = true
            service.rejectTunEnabledWrites = true
            const page = createPage(true, [sub(1)])
            mouseClick(findChild(page, "powerMouseArea"))
            compare(service.callCount("selectSubscription"), 0)
            compare(service.callCount("ToggleConnection"), 0)
            compare(service.lastArguments("recordConnectionFailurePopup"),
                    ["connect_preparation", "tunnel_mode_rejected"])
            compare(messageSpy.count, 1)
            compare(messageSpy.signalArguments[0][0], Translations.t("vpn_connection_failed_title"))
        }

        function test_connectionIssueShowsItsMessage_data() {
            return [
                { tag: "expired", issue: "subscription_expired", title: "subscription_expired_title" },
                { tag: "unknown word", issue: "odd_issue", title: "subscription_verify_failed_title" },
                { tag: "no traffic", issue: "no_remaining_traffic", dialog: true }
            ]
        }

        function test_connectionIssueShowsItsMessage(data) {
            const page = createPage(true, [sub(1)])
            subscribeHandler.setResult("connectionUsabilityIssueForSubscription", data.issue)
            mouseClick(findChild(page, "powerMouseArea"))
            compare(service.callCount("selectSubscription"), 0)
            if (data.dialog) {
                tryCompare(findChild(page, "noRemainingTrafficDialog"), "opened", true)
                compare(messageSpy.count, 0)
            } else {
                compare(messageSpy.signalArguments[0][0], Translations.t(data.title))
            }
            verify(!page.showSubscriptionConnectionIssue(""))
        }

        function test_storeOffers() {
            const page = createPage(true, [sub(1)])
            const summary = findChild(page, "subscriptionSummaryCard")
            service.connectionTransitionActive = true
            summary.resetTrafficRequested()
            compare(storeSpy.count, 0, "no store while a connection changes")
            service.connectionTransitionActive = false
            summary.resetTrafficRequested()
            compare(storeSpy.count, 1)

            for (const names of [["vipUpgradeDialog", "vipUpgradeStoreButton", "showVipUpgradePrompt"],
                                 ["noRemainingTrafficDialog", "noTrafficStoreButton", "showNoRemainingTraffic"]]) {
                storeSpy.clear()
                page.nodePickerOpen = true
                page[names[2]]()
                const dialog = findChild(page, names[0])
                tryCompare(dialog, "opened", true)
                compare(dialog.closePolicy, Popup.CloseOnEscape)
                mouseClick(findChild(dialog.contentItem, names[1]))
                tryCompare(dialog, "visible", false)
                verify(!page.nodePickerOpen)
                compare(storeSpy.count, 1)
            }
        }

        // ---- Privilege dialog -------------------------------------------------------------

        function test_privilegeDialogWrongThenRightPassword() {
            appConfig.tunEnabled = true
            service.acceptedPassword = "right"
            const page = createPage(true, [sub(1)])
            mouseClick(findChild(page, "powerMouseArea"))
            const dialog = elevation(page)
            tryCompare(dialog, "opened", true)
            compare(service.callCount("selectSubscription"), 0, "nothing starts before the password")
            const field = inDialog(dialog, "passwordField")
            const submit = inDialog(dialog, "submitButton")
            verify(!submit.enabled, "no submit with an empty field")

            field.text = "wrong"
            mouseClick(submit)
            compare(service.lastArguments("requestPrivilegesWithPassword"), ["wrong"])
            verify(dialog.opened)
            compare(inDialog(dialog, "elevationErrorText").text, Translations.t("auth_failed"))
            verify(inDialog(dialog, "elevationErrorText").visible)
            compare(field.text, "")
            compare(page.pendingConnectSubscriptionUrl, sub(1).url, "the request stays held")

            field.text = "right"
            mouseClick(submit)
            tryCompare(dialog, "visible", false)
            compare(field.text, "")
            compare(service.lastArguments("preparePendingConnection"), [sub(1).url, "", false])
            compare(methods(service, ["setTunEnabled", "selectSubscription", "ToggleConnection"]),
                    ["setTunEnabled", "selectSubscription", "ToggleConnection"])
            compare(service.lastArguments("setTunEnabled"), [true])
            verify(service.tunEnabled)
        }

        function test_privilegeDialogHoldsStillWhileRequestRuns() {
            appConfig.tunEnabled = true
            service.privilegesAfterRequest = false   // the program restarts itself
            service.setResult("requestPrivilegesWithPassword", true)
            service.setBlockingMs("requestPrivilegesWithPassword", 150)
            const page = createPage(true, [sub(1)])
            mouseClick(findChild(page, "powerMouseArea"))
            const dialog = elevation(page)
            tryCompare(dialog, "opened", true)
            const field = inDialog(dialog, "passwordField")
            let seen = null
            const duringRequest = function (method) {
                // The restart hand-off reports a transition meanwhile.
                service.isConnecting = true
                service.connectionTransitionActive = true
                keyClick(Qt.Key_Escape)
                dialog.submit()
                seen = { open: dialog.opened, policy: dialog.closePolicy, field: field.enabled,
                         submit: inDialog(dialog, "submitButton").enabled,
                         cancel: inDialog(dialog, "elevationCancelButton").enabled }
            }
            service.blockingCallStarted.connect(duringRequest)
            field.text = "secret"
            dialog.submit()
            service.blockingCallStarted.disconnect(duringRequest)
            verify(seen, "the request ran in a nested loop")
            compare(seen, { open: true, policy: Popup.NoAutoClose, field: false, submit: false,
                            cancel: false })
            compare(service.callCount("requestPrivilegesWithPassword"), 1)
            tryCompare(dialog, "visible", false)
            compare(field.text, "")
            compare(service.callCount("clearPendingConnection"), 0,
                    "the stored request is left for the restarted program")
            compare(service.callCount("ToggleConnection"), 0)
        }

        function test_privilegeDialogCancelDropsTheRequest() {
            appConfig.tunEnabled = true
            const page = createPage(true, [sub(1)])
            mouseClick(findChild(page, "powerMouseArea"))
            const dialog = elevation(page)
            tryCompare(dialog, "opened", true)
            inDialog(dialog, "passwordField").text = "half typed"
            service.clearCalls()
            mouseClick(inDialog(dialog, "elevationCancelButton"))
            tryCompare(dialog, "visible", false)
            compare(inDialog(dialog, "passwordField").text, "")
            compare(service.callCount("clearPendingConnection"), 1)
            compare(page.pendingConnectAction, null)
            // Reopening shows an empty field and no error line.
            page.connectWithPrivilegeCheck(sub(1).url, function () {})
            tryCompare(dialog, "opened", true)
            compare(inDialog(dialog, "passwordField").text, "")
            verify(!inDialog(dialog, "elevationErrorText").visible)
            dialog.close()
        }

        function test_privilegeSubmitForSubscriptionOutOfTraffic() {
            appConfig.tunEnabled = true
            const page = createPage(true, [sub(1)])
            mouseClick(findChild(page, "powerMouseArea"))
            const dialog = elevation(page)
            tryCompare(dialog, "opened", true)
            subscribeHandler.setResult("connectionUsabilityIssueForSubscriptionIdString",
                                       "no_remaining_traffic")
            inDialog(dialog, "passwordField").text = "secret"
            dialog.submit()
            tryCompare(dialog, "visible", false)
            compare(service.callCount("requestPrivilegesWithPassword"), 0)
            tryCompare(findChild(page, "noRemainingTrafficDialog"), "opened", true)
            findChild(page, "noRemainingTrafficDialog").close()
        }

        // Pixels of the item within a small distance of the colour, as the window draws them.
        function pixelsNear(item, color) {
            let top = item
            while (top.parent)
                top = top.parent
            const image = grabImage(top)
            const at = item.mapToItem(top, 0, 0)
            let count = 0
            for (let x = Math.ceil(at.x); x < at.x + item.width && x < image.width; ++x) {
                for (let y = Math.ceil(at.y); y < at.y + item.height && y < image.height; ++y) {
                    const p = image.pixel(x, y)
                    if (Math.abs(p.r - color.r) < 0.03 && Math.abs(p.g - color.g) < 0.03
                            && Math.abs(p.b - color.b) < 0.03)
                        ++count
                }
            }
            return count
        }

        function test_privilegeDialogLookAndKeys_data() {
            return [{ tag: "light", dark: false }, { tag: "dark", dark: true }]
        }

        // The dialog wears the theme's dialog look in both themes: the rounded elevated card, and
        // Submit as the primary action, drawn in the accent once a password is typed and plainly
        // disabled before. Return submits from the field, Escape cancels.
        function test_privilegeDialogLookAndKeys(data) {
            Theme.darkMode = data.dark
            appConfig.tunEnabled = true
            service.acceptedPassword = "right"
            const page = createPage(true, [sub(1)])
            mouseClick(findChild(page, "powerMouseArea"))
            const dialog = elevation(page)
            tryCompare(dialog, "opened", true)
            compare(dialog.background.radius, Theme.menuItemRadius)
            verify(Qt.colorEqual(dialog.background.color, Theme.elevatedSurfaceColor))
            compare(dialog.header, null, "the style's header bar")
            compare(inDialog(dialog, "elevationTitleText").text, Translations.t("admin_privileges_required"))
            const cancel = inDialog(dialog, "elevationCancelButton")
            const submit = inDialog(dialog, "submitButton")
            verify(submit.x > cancel.x, "the primary action stands on the right")
            compare(submit.width, cancel.width)
            waitForRendering(page)
            grabImage(page).save(testHarness.screenshotPath("privilegeDialog-empty-" + data.tag + ".png"))

            const area = submit.width * submit.height
            verify(!submit.enabled)
            compare(pixelsNear(submit, Theme.accentColor), 0, "the disabled Submit looks like the main action")
            verify(pixelsNear(submit, Theme.authButtonDisabledColor) > area / 2)

            keyClick(Qt.Key_Return)
            compare(service.callCount("requestPrivilegesWithPassword"), 0, "submitted without a password")
            verify(dialog.opened)

            keyClick("p")
            keyClick("w")
            compare(inDialog(dialog, "passwordField").text, "pw")
            verify(submit.enabled)
            tryVerify(function () { return pixelsNear(submit, Theme.accentColor) > area / 2 }, 3000,
                      "the enabled Submit is not drawn in the accent")
            verify(pixelsNear(cancel, Theme.accentColor) === 0, "Cancel looks like the main action")
            grabImage(page).save(testHarness.screenshotPath("privilegeDialog-typed-" + data.tag + ".png"))

            keyClick(Qt.Key_Return)
            compare(service.lastArguments("requestPrivilegesWithPassword"), ["pw"])
            compare(inDialog(dialog, "elevationErrorText").text, Translations.t("auth_failed"))
            verify(Qt.colorEqual(inDialog(dialog, "elevationErrorText").color, Theme.dangerColor))

            service.clearCalls()
            keyClick(Qt.Key_Escape)
            tryCompare(dialog, "visible", false)
            compare(service.callCount("clearPendingConnection"), 1)
            compare(page.pendingConnectAction, null)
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
            page.flashReconnect(1)
            verify(c.reconnectInProgress)
            verify(!c.displayedConnected)
            compare(c.statusText, Translations.t("connecting_status"))
            tryVerify(function () { return !c.reconnectInProgress })
            verify(ring.visible, "the ring unwinds before it hides")
            tryCompare(ring, "sweepDeg", 0)
            verify(!ring.visible)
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
