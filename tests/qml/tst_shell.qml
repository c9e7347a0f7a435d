import QtQuick
import QtTest
import appclient

// The content shell: navigation, sign-in views, the safe sign-out, the subscription refresh and
// health checks, the failure messages and the side-menu overlay.
Item {
    id: root
    width: 420
    height: 820

    // TestCase itself is never visible: the items under test live on this stage.
    Item {
        id: stage
        anchors.fill: parent
    }

    TestCase {
        id: testCase
        name: "ContentShell"
        when: windowShown

        Component {
            id: shellComponent
            MainView {
                width: 400
                height: 800
            }
        }

        SignalSpy {
            id: messageSpy
            signalName: "showMessage"
        }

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
            service.clearCalls()
            subscribeHandler.isLoading = false
            subscribeHandler.hasFetchedNodes = false
            subscribeHandler.subscriptions = []
            subscribeHandler.setResult("connectionUsabilityIssueForSubscriptionIdString", "")
            subscribeHandler.clearCalls()
            messageSpy.clear()
        }

        function createShell(signedIn) {
            if (signedIn)
                auth.isLoggedIn = true
            const shell = createTemporaryObject(shellComponent, stage)
            verify(shell, "MainView could not be created")
            messageSpy.target = shell
            messageSpy.clear()
            service.clearCalls()
            subscribeHandler.clearCalls()
            return shell
        }

        // Runs the event loop until Qt.callLater work queued so far has run.
        function nextTurn() {
            wait(0)
            wait(0)
        }

        readonly property var titleNames: ["title_connect", "title_store", "title_tickets",
            "title_login", "title_create_account", "title_reset_password", "title_rewards",
            "title_settings", "title_announcement", "title_official_site_nav"]
        readonly property var pageNames: ["subscriptionsPage", "storePage", "ticketPage",
            "rewardPage", "settingsPage", "announcementPage", "websitePage"]

        function visibleTitles(shell) {
            return titleNames.filter(function (name) { return findChild(shell, name).visible })
        }

        // A page not made yet is not active.
        function activePages(shell) {
            return pageNames.filter(function (name) {
                const page = findChild(shell, name)
                return page !== null && page.active
            })
        }

        // The page of a section, made through its slot when it has not been shown yet.
        function pageOf(shell, name) {
            const slot = findChild(shell, name + "Slot")
            return slot ? slot.ensurePage() : findChild(shell, name)
        }

        function test_signInViewCoversTheSection() {
            const shell = createShell(false)
            const stack = findChild(shell, "pageStack")
            shell.currentSection = 4
            shell.authPage = "login"
            compare(visibleTitles(shell), ["title_login"])
            compare(findChild(shell, "title_login").text, "Login")
            compare(stack.currentIndex, 7)
            compare(activePages(shell), [])
            verify(findChild(shell, "headerDivider").visible)

            shell.authPage = "reset"
            compare(stack.currentIndex, 9)
            shell.clearAuthPage()
            compare(stack.currentIndex, 4)
            compare(visibleTitles(shell), ["title_settings"])
            compare(activePages(shell), ["settingsPage"])
            shell.showingMenu = true
            compare(activePages(shell), [], "a page stays active under the open menu")

            shell.showRegisterPage()
            shell.showingMenu = true
            verify(findChild(shell, "registerView").active, "the register view follows authPage alone")
            compare(activePages(shell), [])
        }

        // Only the start section is made with the shell; every other section and sign-in view
        // is made on its first visit, active at once, and kept afterwards. What the shell calls
        // on a section works before its page exists.
        function test_pagesMadeOnFirstVisit() {
            const shell = createShell(true)
            const later = pageNames.slice(1).concat(["loginView", "registerView",
                                                      "resetPasswordView"])
            const made = function () {
                return later.filter(function (name) { return findChild(shell, name) !== null })
            }
            compare(made(), [], "made with the shell")
            verify(findChild(shell, "subscriptionsPage").active)
            verify(!shell.menuBlockedByPayment)

            findChild(shell, "announcementPageSlot").ensureAnnouncementsLoaded()
            compare(made(), ["announcementPage"], "a call makes the page it needs")
            verify(!findChild(shell, "announcementPage").active)

            for (let section = 1; section <= 6; ++section) {
                shell.selectMenuSection(section)
                tryCompare(shell, "currentSection", section)
                const page = findChild(shell, pageNames[section])
                verify(page !== null, pageNames[section] + " made on its first visit")
                verify(page.visible && page.active, pageNames[section])
            }
            shell.showLoginPage()
            verify(findChild(shell, "loginView").visible)
            shell.showRegisterPage()
            verify(findChild(shell, "registerView").active)
            shell.showResetPasswordPage("phone")
            compare(findChild(shell, "resetPasswordView").resetMode, "phone")
            compare(made(), later, "every view made once shown")

            shell.selectMenuSection(0)
            tryCompare(shell, "authPage", "")
            compare(activePages(shell), ["subscriptionsPage"])
            compare(made(), later, "left pages are kept")
        }

        function test_selectMenuSection() {
            const shell = createShell(false)
            shell.showingMenu = true
            shell.selectMenuSection(1)
            shell.selectMenuSection(5)
            nextTurn()
            compare([shell.currentSection, shell.authPage, shell.showingMenu], [0, "", true])

            shell.showLoginPage()
            shell.showingMenu = true
            shell.selectMenuSection(4)
            compare(shell.showingMenu, false, "the menu closes at once")
            compare([shell.currentSection, shell.authPage], [0, "login"], "switched in the same turn")
            tryCompare(shell, "currentSection", 4)
            compare(shell.authPage, "")

            // Two choices before the loop runs are applied in order.
            shell.selectMenuSection(2)
            shell.selectMenuSection(6)
            tryCompare(shell, "currentSection", 6)
        }

        function test_resetModeAndStoreRequests() {
            const shell = createShell(false)
            shell.showResetPasswordPage("Phone")
            compare([shell.authPage, shell.resetPasswordMode], ["reset", "email"])
            shell.showResetPasswordPage("phone")
            compare(findChild(shell, "resetPasswordView").resetMode, "phone")
            findChild(shell, "resetPasswordView").resetModeChangeRequested("")
            compare([shell.authPage, shell.resetPasswordMode], ["reset", "email"])

            pageOf(shell, "rewardPage").openStoreRequested()
            compare([shell.currentSection, shell.authPage], [1, ""], "no sign-in test, no deferral")
            findChild(shell, "subscriptionsPage").loginRequested()
            compare(shell.authPage, "login")
        }

        function test_signInStateReactions() {
            const shell = createShell(true)
            shell.currentSection = 4
            auth.isLoggedIn = true
            compare(shell.currentSection, 4, "a restored session keeps the section")
            auth.loginSucceeded()
            compare([shell.currentSection, shell.authPage, shell.showingMenu], [0, "", false])

            const refresh = findChild(shell, "automaticSubscriptionRefreshTimer")
            verify(refresh.running)
            compare(refresh.interval, 300000)
            service.isConnected = true
            compare(refresh.interval, 60000)
            verify(refresh.running)

            // The session is lost while the tunnel is up.
            shell.currentSection = 3
            shell.showingMenu = true
            service.clearCalls()
            auth.isLoggedIn = false
            compare([shell.currentSection, shell.authPage, shell.showingMenu], [0, "login", false])
            verify(!refresh.running)
            compare(service.lastArguments("forceDisconnect"), ["auth_lost"])
            verify(shell.vpnRecoveryVisible)
            verify(findChild(shell, "loggedOutDisconnectButton").visible)
        }

        // A session that expired for good signs out with the reason on screen; a keyring the
        // capability-marked program cannot reach is said once. An ordinary sign-out says nothing.
        function test_sessionMessages() {
            const shell = createShell(true)
            auth.isLoggedIn = false
            auth.sessionExpired()
            compare(messageSpy.count, 0)
            auth.signInRequired()
            compare(shell.authPage, "login")
            compare(messageSpy.count, 1)
            compare(messageSpy.signalArguments[0][0], Translations.t("error_auth_expired_title"))
            compare(messageSpy.signalArguments[0][1], Translations.t("error_auth_expired"))
            auth.secretStoreUnavailable()
            compare(messageSpy.count, 2)
            compare(messageSpy.signalArguments[1][0],
                    Translations.t("secret_service_unreachable_title"))
            compare(messageSpy.signalArguments[1][1],
                    Translations.t("secret_service_unreachable_message"))
        }

        // Settings files moved aside before the shell existed are told as it starts, those moved
        // later as they go, each once; an announcement with nothing left to take says nothing.
        function test_keptAsideSettingsFilesAreToldOnce() {
            appConfig.keptAsideSettingsFiles = ["/c/tavlo/tavlo.ini.refused",
                                                "/c/tavlo/tavlo.conf.refused"]
            const shell = createShell(false)
            nextTurn()
            compare(messageSpy.count, 1)
            compare(messageSpy.signalArguments[0][0], Translations.t("settings_kept_aside_title"))
            compare(messageSpy.signalArguments[0][1],
                    Translations.t("settings_kept_aside_message")
                    .arg("/c/tavlo/tavlo.ini.refused\n/c/tavlo/tavlo.conf.refused"))
            appConfig.settingsFilesKeptAside()
            compare(messageSpy.count, 1)
            appConfig.keptAsideSettingsFiles = ["/c/tavlo/tavlo.ini.refused.1"]
            appConfig.settingsFilesKeptAside()
            compare(messageSpy.count, 2)
            verify(messageSpy.signalArguments[1][1].endsWith(": /c/tavlo/tavlo.ini.refused.1"))
        }

        // The service's ordinary stop raises its signals inside forceDisconnect.
        function stopInsideForceDisconnect(outcome) {
            return function (method, args) {
                if (method !== "forceDisconnect" || args[0] !== "logout")
                    return
                if (outcome === "stopped") {
                    service.isConnected = false
                    service.connectionTransitionChanged()
                } else {
                    service.connectionCleanupRequired = true
                    service.connectionTransitionChanged()
                    service.connectionFailed("Failed to stop VPN")
                }
            }
        }

        function test_signOutWithAStopThatCompletesAtOnce() {
            auth.setOutcome("logout", "success")
            const shell = createShell(true)
            service.isConnected = true
            service.clearCalls()
            const handler = stopInsideForceDisconnect("stopped")
            service.called.connect(handler)
            shell.requestLogout()
            service.called.disconnect(handler)
            compare(service.lastArguments("forceDisconnect"), ["logout"])
            compare(auth.callCount("logout"), 0, "signed out inside the service's call")
            verify(shell.logoutPending)
            shell.requestLogout()
            compare(service.callCount("forceDisconnect"), 1, "a second request while pending")
            tryCompare(auth, "isLoggedIn", false)
            nextTurn()
            compare(auth.callCount("logout"), 1)
            verify(!shell.logoutPending)
            compare(subscribeHandler.callCount("fetchNodes"), 0,
                    "a disconnect during a sign-out starts no foreground refresh")
            compare([shell.currentSection, shell.authPage], [0, "login"])
        }

        function test_signOutWithAStopThatLeavesCleanUp() {
            const shell = createShell(true)
            service.isConnected = true
            service.clearCalls()
            const handler = stopInsideForceDisconnect("failed")
            service.called.connect(handler)
            shell.requestLogout()
            service.called.disconnect(handler)
            tryCompare(shell, "logoutPending", false)
            nextTurn()
            compare(auth.callCount("logout"), 0)
            verify(auth.isLoggedIn)

            compare(messageSpy.count, 1)
            compare(messageSpy.signalArguments[0][0], "Disconnection not confirmed")
            compare(service.lastArguments("recordConnectionFailurePopup"),
                    ["main_view", "service_disconnect_failed"])

            const button = findChild(shell, "loggedOutDisconnectButton")
            verify(shell.vpnRecoveryVisible)
            verify(button.visible)
            compare(findChild(button, "loggedOutDisconnectHover").cursorShape,
                    Qt.PointingHandCursor)
            // The connect page's first-load veil covers the window for its first moments.
            tryVerify(function () {
                return !findChild(shell, "subscriptionsPage").showingSubscriptionLoadingState
            }, 1000)
            service.isConnecting = true
            mouseClick(button)
            compare(service.lastArguments("forceDisconnect"), ["cleanup_retry"])
            service.isConnecting = false
        }

        // A transition that no stop will end (a pending elevated restart) must not hold the
        // sign-out: it completes when nothing is up and is refused while a tunnel still is.
        function test_signOutNeverWaitsForASignalThatWillNotCome_data() {
            return [
                { tag: "transition only, nothing up", connected: false, disconnecting: false,
                  logouts: 1, pending: false },
                { tag: "transition while connected", connected: true, disconnecting: false,
                  logouts: 0, pending: false },
                { tag: "a disconnect is running", connected: true, disconnecting: true,
                  logouts: 0, pending: true }
            ]
        }

        function test_signOutNeverWaitsForASignalThatWillNotCome(data) {
            const shell = createShell(true)
            service.connectionTransitionActive = true
            service.isConnected = data.connected
            service.isDisconnecting = data.disconnecting
            shell.requestLogout()
            nextTurn()
            compare(auth.callCount("logout"), data.logouts)
            compare(shell.logoutPending, data.pending)
            if (data.pending) {
                service.isDisconnecting = false
                service.connectionTransitionActive = false
                service.isConnected = false
                tryVerify(function () { return auth.callCount("logout") === 1 })
                nextTurn()
                compare(auth.callCount("logout"), 1)
            }
        }

        function test_signOutWhileIdleIsImmediate() {
            const shell = createShell(true)
            shell.requestLogout()
            compare(auth.callCount("logout"), 1)
            compare(service.callCount("forceDisconnect"), 0)
        }

        function test_connectionFailureMessages_data() {
            return [
                { tag: "stop given up", error: "Failed to stop VPN",
                  title: "vpn_disconnect_failed_title", text: "vpn_disconnect_failed_message",
                  record: "service_disconnect_failed" },
                { tag: "plan expired", error: "subscription_expired",
                  title: "subscription_expired_title", text: "subscription_expired_message",
                  record: "" },
                { tag: "changed", error: "subscription_changed", title: "subscription_changed_title",
                  text: "subscription_changed_message", record: "" },
                { tag: "lockdown word inside a core text",
                  error: "start failed: system_proxy_unavailable_in_lockdown (code 3)",
                  title: "vpn_connection_failed_title", text: "system_proxy_unavailable_in_lockdown",
                  record: "system_proxy_unavailable_in_lockdown" },
                { tag: "service sentence", error: "VPN cleanup is still in progress",
                  title: "vpn_connection_failed_title", text: "vpn_connection_failed_message",
                  record: "service_connection_failed" },
                { tag: "core text with markup", error: "<b>boom</b>",
                  title: "vpn_connection_failed_title", text: "vpn_connection_failed_message",
                  record: "service_connection_failed" }
            ]
        }

        function test_connectionFailureMessages(data) {
            const shell = createShell(true)
            service.connectionFailed(data.error)
            compare(messageSpy.count, 1)
            compare(messageSpy.signalArguments[0][0], Translations.t(data.title))
            compare(messageSpy.signalArguments[0][1], Translations.t(data.text))
            if (data.record === "")
                compare(service.callCount("recordConnectionFailurePopup"), 0)
            else
                compare(service.lastArguments("recordConnectionFailurePopup"),
                        ["main_view", data.record])
        }

        function test_healthIssueShownOncePerDistinctIssue() {
            const shell = createShell(true)
            service.connectedSubscription = "/api/subscribe?token=a"
            service.connectedSubscriptionIdString = "11"
            service.isConnected = true
            messageSpy.clear()
            subscribeHandler.setResult("connectionUsabilityIssueForSubscriptionIdString",
                                       "no_remaining_traffic")
            subscribeHandler.connectionValidationSnapshotUpdated()
            subscribeHandler.connectionValidationSnapshotUpdated()
            compare(messageSpy.count, 1)
            compare(messageSpy.signalArguments[0][0], "No remaining traffic")
            compare(subscribeHandler.lastArguments("connectionUsabilityIssueForSubscriptionIdString"),
                    ["/api/subscribe?token=a", "11"])
            // The service's own notice of the same issue is not shown again.
            service.connectionFailed("no_remaining_traffic")
            compare(messageSpy.count, 1)

            subscribeHandler.setResult("connectionUsabilityIssueForSubscriptionIdString", "")
            subscribeHandler.connectionValidationSnapshotUpdated()
            subscribeHandler.setResult("connectionUsabilityIssueForSubscriptionIdString",
                                       "no_remaining_traffic")
            subscribeHandler.connectionValidationSnapshotUpdated()
            compare(messageSpy.count, 2, "an issue that clears and returns is shown again")

            subscribeHandler.setResult("connectionUsabilityIssueForSubscriptionIdString",
                                       "subscription_expired")
            subscribeHandler.nodesFetched()
            compare(messageSpy.count, 3, "a different issue is shown")
            service.isConnected = false
            compare(shell.lastConnectionHealthIssue, "")
        }

        // The end is set from the clock as the row runs: a busy machine may take seconds to
        // reach a row after the table was made.
        function test_expiryTimer_data() {
            return [
                { tag: "ends in 90 s", endsIn: 90000, interval: 91000, running: true },
                { tag: "ended", endsIn: -5000, interval: 1000, running: true },
                { tag: "ends in 40 days", endsIn: 40 * 86400000, interval: 2147483647,
                  running: true },
                { tag: "no end", endsIn: null, interval: -1, running: false }
            ]
        }

        function test_expiryTimer(data) {
            const shell = createShell(true)
            const timer = findChild(shell, "connectedSubscriptionExpiryTimer")
            const expire = data.endsIn === null ? 0 : Date.now() + data.endsIn
            subscribeHandler.subscriptions = [
                { id_string: "12", url: "/api/subscribe?token=b", expire_time: expire + 86400000 },
                { id_string: "11", url: "/api/subscribe?token=b", expire_time: expire }
            ]
            subscribeHandler.hasFetchedNodes = true
            service.connectedSubscription = "/api/subscribe?token=b"
            service.connectedSubscriptionIdString = "11"
            service.isConnected = true
            compare(timer.running, data.running)
            if (data.interval > 0)
                fuzzyCompare(timer.interval, data.interval, 1000)
            compare(subscribeHandler.callCount("refreshNodesInBackground"), 1,
                    "the tunnel coming up refreshes in the background")
            service.isConnected = false
            verify(!timer.running)
        }

        function test_subscriptionByIdentity() {
            const shell = createShell(true)
            subscribeHandler.subscriptions = [
                { id_string: "5", url: "/a" }, { id_string: "6", url: "/b" }, { url: "/c" }
            ]
            compare(shell.subscriptionByIdentity("", ""), {})
            compare(shell.subscriptionByIdentity("/a", "6").url, "/b")
            compare(shell.subscriptionByIdentity("/a", "7"), {})
            compare(shell.subscriptionByIdentity("/c", "").url, "/c")
        }

        function test_refreshOnMenuAndDisconnect() {
            const shell = createShell(true)
            shell.showMenuPage()
            compare(subscribeHandler.callCount("fetchNodes"), 1)
            verify(findChild(shell, "subscriptionsPage").suppressNextFetchFailure)
            subscribeHandler.isLoading = true
            shell.refreshSubscriptionSnapshot()
            compare(subscribeHandler.callCount("fetchNodes"), 1, "skipped while a fetch runs")
            subscribeHandler.isLoading = false
            service.isConnected = true
            shell.showMenuPage()
            compare(subscribeHandler.callCount("fetchNodes"), 1)
            compare(subscribeHandler.callCount("refreshNodesInBackground"), 2)
            service.isConnected = false
            compare(subscribeHandler.callCount("fetchNodes"), 2, "a disconnect refreshes")

            auth.isInitializing = true
            shell.showMenuPage()
            shell.handleApplicationActivated()
            compare(subscribeHandler.callCount("fetchNodes"), 2)
            compare(subscribeHandler.callCount("refreshNodesInBackground"), 2)
        }

        function test_fetchFailureWhileConnected_data() {
            return [
                { tag: "auth failure while connected", connected: true,
                  error: "Authentication expired, please log in again", messages: 1 },
                { tag: "auth failure while disconnected", connected: false,
                  error: "Authentication expired, please log in again", messages: 0 },
                { tag: "other failure while connected", connected: true,
                  error: "Connection timed out", messages: 0 }
            ]
        }

        function test_fetchFailureWhileConnected(data) {
            const shell = createShell(true)
            verify(Translations.errorKey("Authentication expired, please log in again")
                   === "error_auth_expired", "fixture text maps to " +
                   Translations.errorKey("Authentication expired, please log in again"))
            service.isConnected = data.connected
            messageSpy.clear()
            subscribeHandler.connectionValidationRefreshFailed(data.error)
            compare(messageSpy.count, data.messages)
            if (data.messages)
                compare(messageSpy.signalArguments[0][0], "Subscription check failed")
        }

        function test_logUploadMessages_data() {
            return [
                { tag: "rate limited 61 s", reason: "rate_limited", seconds: 61, contains: "about 2 minute(s)" },
                { tag: "rate limited 0 s", reason: "rate_limited", seconds: 0, contains: "about 1 minute(s)" },
                { tag: "rate limited 120 s", reason: "rate_limited", seconds: 120, contains: "about 2 minute(s)" },
                { tag: "signed out", reason: "not_logged_in", seconds: 0,
                  contains: "Please log in before uploading logs." },
                { tag: "no logs", reason: "no_logs", seconds: 0, contains: "There are no logs" },
                { tag: "failed", reason: "failed", seconds: 0, contains: "Could not upload logs." },
                { tag: "redirect refused", reason: "redirect_refused", seconds: 0,
                  contains: "Logs were not uploaded: the upload server redirected them" }
            ]
        }

        function test_logUploadMessages(data) {
            const shell = createShell(true)
            service.logUploadFailed(data.reason, data.seconds)
            compare(messageSpy.count, 1)
            compare(messageSpy.signalArguments[0][0], "Upload Logs")
            verify(messageSpy.signalArguments[0][1].indexOf(data.contains) >= 0,
                   messageSpy.signalArguments[0][1])
            pageOf(shell, "settingsPage").uploadLogsRequested()
            compare(service.callCount("uploadLogs"), 1)
        }

        function test_menuButtonBlockedByPayment() {
            const shell = createShell(true)
            const button = findChild(shell, "menuButton")
            pageOf(shell, "storePage").paymentOverlayOpen = true
            verify(button.enabled)
            verify(shell.canShowStartupAnnouncement)
            shell.currentSection = 1
            verify(!button.enabled)
            compare(button.opacity, 0.38)
            verify(!shell.canShowStartupAnnouncement)
            mouseClick(button)
            verify(!shell.showingMenu)
            findChild(shell, "storePage").paymentOverlayOpen = false
            mouseClick(button)
            verify(shell.showingMenu)
            verify(findChild(shell, "storePage").menuOpen)
        }

        function test_menuOverlaySlidesOnlyWhenOpenedOrClosed() {
            const shell = createShell(true)
            const overlay = findChild(shell, "menuOverlay")
            compare(overlay.x, -overlay.width, "the menu starts hidden")
            compare(findChild(shell, "menuPage"), null, "the menu is made on its first opening")
            compare(findChild(shell, "aboutDialog"), null, "and the about dialog on its own")
            tryCompare(overlay, "initialized", true)
            // Widening the window with the menu closed: the overlay never enters the panel.
            shell.width = 480
            compare(overlay.width, 480)
            verify(overlay.x + overlay.width <= 0, "the closed menu shows at x " + overlay.x)
            shell.showingMenu = true
            verify(overlay.x < 0, "opened without a slide")
            tryCompare(overlay, "x", 0)
            findChild(shell, "menuPage").aboutRequested()
            const about = findChild(shell, "aboutDialog")
            verify(about.opened || about.visible)
            verify(shell.showingMenu, "the about dialog leaves the menu open")
            about.close()
            findChild(shell, "menuPage").closeRequested()
            verify(!shell.showingMenu)
            tryCompare(overlay, "x", -overlay.width)
        }

        function test_pageSignalsReachTheShell() {
            const shell = createShell(true)
            const selected = []
            const updates = []
            shell.announcementSelected.connect(function (item) { selected.push(item.id) })
            shell.updateRequested.connect(function () { updates.push(true) })
            pageOf(shell, "announcementPage").announcementSelected({ id: 3, title: "t", content: "" })
            pageOf(shell, "websitePage").updateRequested()
            findChild(shell, "subscriptionsPage").showMessage("A", "B")
            compare(selected, [3])
            compare(updates.length, 1)
            compare([messageSpy.signalArguments[0][0], messageSpy.signalArguments[0][1]], ["A", "B"])
        }
    }
}
