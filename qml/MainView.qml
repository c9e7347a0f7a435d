import QtQuick
import appclient
import QtQuick.Controls
import QtQuick.Layouts

// The content shell: navigation between the seven sections and the three sign-in views, the
// side menu, the safe sign-out (tunnel down first, session after), the subscription refresh and
// the connected plan's health, and the failure messages that leave through showMessage.
Rectangle {
    id: mainView

    readonly property bool isMobile: Qt.platform.os === "android" || Qt.platform.os === "ios"
    readonly property color shellBackgroundColor: Theme.appBackgroundColor
    readonly property color contentPanelColor: Theme.contentBackgroundColor

    property int currentSection: 0
    property string authPage: ""
    property string resetPasswordMode: "email"
    property bool showingMenu: false
    readonly property bool menuBlockedByPayment: currentSection === 1
                                                 && storePage.paymentOverlayOpen
    readonly property bool showingAuthPage: authPage !== ""
    readonly property bool vpnRecoveryVisible: service.connectionCleanupRequired
                                               || (showingAuthPage && !auth.isLoggedIn
                                                   && (service.isConnected
                                                       || service.connectionTransitionActive))
    readonly property bool canShowStartupAnnouncement: !menuBlockedByPayment
    property bool logoutPending: false

    readonly property int connectedSubscriptionRefreshMs: 60000
    readonly property int idleSubscriptionRefreshMs: 300000
    property string lastConnectionHealthIssue: ""
    // The key or click that started the running log upload: its outcome answers it.
    property var logUploadAction: null

    signal showMessage(string title, string text)
    signal announcementSelected(var item)
    signal updateRequested()

    color: shellBackgroundColor

    onShowingMenuChanged: if (showingMenu) menuPageLoader.active = true

    // ---- Navigation -------------------------------------------------------------------------

    function requiresLogin(sectionIndex) {
        return sectionIndex === 1 || sectionIndex === 5
    }

    function showLoginPage() {
        authPage = "login"
        showingMenu = false
    }

    function showRegisterPage() {
        authPage = "register"
        showingMenu = false
    }

    function showResetPasswordPage(mode) {
        resetPasswordMode = mode === "phone" ? "phone" : "email"
        authPage = "reset"
        showingMenu = false
    }

    function clearAuthPage() { authPage = "" }
    function hideMenuPage() { showingMenu = false }

    function showMenuPage() {
        showingMenu = true
        if (service.isConnected)
            refreshSubscriptionSnapshotInBackground()
        else
            refreshSubscriptionSnapshot()
        if (auth.isLoggedIn && !auth.isInitializing)
            automaticSubscriptionRefreshTimer.restart()
    }

    function selectMenuSection(sectionIndex) {
        if (requiresLogin(sectionIndex) && !auth.isLoggedIn)
            return
        hideMenuPage()
        Qt.callLater(function () {
            mainView.currentSection = sectionIndex
            mainView.clearAuthPage()
        })
    }

    function openStore() {
        currentSection = 1
        clearAuthPage()
    }

    function ensureCurrentSectionLoaded() {
        if (!auth.isLoggedIn || showingAuthPage)
            return
        if (currentSection === 0)
            subscriptionsPage.ensureSubscriptionsLoaded()
        else if (currentSection === 1)
            storePage.ensureStoreDataLoaded()
        else if (currentSection === 5)
            announcementPage.ensureAnnouncementsLoaded()
    }

    // ---- Sign-out ---------------------------------------------------------------------------

    function serviceIdle() {
        return !service.isConnected && !service.connectionTransitionActive
                && !service.connectionCleanupRequired
    }

    function requestLogout() {
        if (logoutPending)
            return
        subscriptionsPage.cancelPendingSubscriptionSwitch()
        if (serviceIdle()) {
            auth.logout()
            return
        }
        logoutPending = true
        service.forceDisconnect("logout")
        Qt.callLater(completePendingLogoutIfDisconnected)
    }

    // Always run deferred (Qt.callLater), so the session never ends inside the service's call or
    // one of its signal handlers.
    function completePendingLogoutIfDisconnected() {
        if (!logoutPending)
            return
        // Waits only for a connect or disconnect under way, which signals its end. A transition
        // held by something else (a pending elevated restart, the exit) may not end soon, so the
        // sign-out does not wait for it.
        if (service.connectionTransitionActive
                && (service.isConnecting || service.isDisconnecting))
            return
        logoutPending = false
        // The tunnel is not down for certain: the sign-out is dropped and the user stays signed
        // in, so the tunnel stays in sight and its disconnect can be retried.
        if (service.isConnected || service.connectionCleanupRequired)
            return
        auth.logout()
    }

    // ---- Subscription refresh and health ----------------------------------------------------

    function subscriptionByIdentity(subscriptionUrl, subscriptionId) {
        const url = subscriptionUrl ? String(subscriptionUrl) : ""
        const id = subscriptionId ? String(subscriptionId) : ""
        if (url === "" && id === "")
            return ({})
        const count = subscribeHandler.subscriptionCount
        for (let i = 0; i < count; ++i) {
            const record = subscribeHandler.getSubscription(i)
            if (!record)
                continue
            if (id !== "") {
                if (String(record.id_string !== undefined && record.id_string !== null
                           ? record.id_string : "") === id)
                    return record
            } else if (String(record.url !== undefined && record.url !== null
                              ? record.url : "") === url) {
                return record
            }
        }
        return ({})
    }

    function refreshSubscriptionSnapshot() {
        if (!auth.isLoggedIn || auth.isInitializing || subscribeHandler.isLoading)
            return
        subscriptionsPage.suppressNextFetchFailure = true
        subscribeHandler.fetchNodes()
    }

    function refreshSubscriptionSnapshotInBackground() {
        if (!auth.isLoggedIn || auth.isInitializing)
            return
        subscribeHandler.refreshNodesInBackground()
    }

    function showSubscriptionIssueMessage(title, message) {
        showMessage(title, message)
    }

    function uploadLogsFailureMessage(reason, retryAfterSeconds) {
        if (reason === "rate_limited") {
            const minutes = Math.max(1, Math.ceil(Number(retryAfterSeconds || 0) / 60))
            return Translations.t("upload_logs_cooldown").arg(minutes)
        }
        if (reason === "not_logged_in")
            return Translations.t("upload_logs_not_logged_in")
        if (reason === "no_logs")
            return Translations.t("upload_logs_no_logs")
        // The server answered, so the connection is not what to check.
        if (reason === "redirect_refused")
            return Translations.t("upload_logs_redirect_refused")
        return Translations.t("upload_logs_failed")
    }

    function isSubscriptionAuthFailure(error) {
        const key = Translations.errorKey(error)
        return key === "error_auth_expired" || key === "error_auth_required"
    }

    function handleSubscriptionFetchFailure(error) {
        if (service.isConnected && isSubscriptionAuthFailure(error))
            showSubscriptionIssueMessage(Translations.t("subscription_check_failed_title"),
                                         Translations.t("subscription_check_failed_message"))
    }

    readonly property var exactFailureKeys: ({
        "Failed to stop VPN": ["service_disconnect_failed", "vpn_disconnect_failed_title",
                               "vpn_disconnect_failed_message"],
        "subscription_expired": ["", "subscription_expired_title", "subscription_expired_message"],
        "no_remaining_traffic": ["", "no_remaining_traffic_title", "no_remaining_traffic_message"],
        "subscription_unavailable": ["", "subscription_unavailable_title",
                                     "subscription_unavailable_message"],
        "subscription_verify_failed": ["", "subscription_verify_failed_title",
                                       "subscription_verify_failed_message"],
        "subscription_changed": ["", "subscription_changed_title", "subscription_changed_message"]
    })
    readonly property var containedFailureWords: ["system_proxy_requires_android_10",
                                                  "system_proxy_unavailable_in_lockdown"]

    function showServiceConnectionFailure(error) {
        const text = (error === undefined || error === null) ? "" : String(error)
        let entry = exactFailureKeys.hasOwnProperty(text) ? exactFailureKeys[text] : null
        if (!entry) {
            for (const word of containedFailureWords) {
                if (text.indexOf(word) >= 0) {
                    entry = [word, "vpn_connection_failed_title", word]
                    break
                }
            }
        }
        if (!entry)
            entry = ["service_connection_failed", "vpn_connection_failed_title",
                     "vpn_connection_failed_message"]
        if (entry[0] !== "")
            service.recordConnectionFailurePopup("main_view", entry[0])
        showMessage(Translations.t(entry[1]), Translations.t(entry[2]))
    }

    function ensureConnectedExpiryScheduled() {
        if (!service.isConnected || !subscribeHandler.hasFetchedNodes) {
            connectedSubscriptionExpiryTimer.stop()
            return
        }
        scheduleConnectedSubscriptionExpiryCheck()
    }

    function scheduleConnectedSubscriptionExpiryCheck() {
        connectedSubscriptionExpiryTimer.stop()
        if (!service.isConnected)
            return
        const record = subscriptionByIdentity(service.connectedSubscription || "",
                                              service.connectedSubscriptionIdString || "")
        const expireTime = Number(record.expire_time || 0)
        if (!(expireTime > 0))
            return
        const delay = Math.max(1000, expireTime - Date.now() + 1000)
        connectedSubscriptionExpiryTimer.interval = Math.min(delay, 2147483647)
        connectedSubscriptionExpiryTimer.restart()
    }

    function checkConnectedSubscriptionHealth() {
        if (!service.isConnected) {
            lastConnectionHealthIssue = ""
            return
        }
        const issue = String(subscribeHandler.connectionUsabilityIssueForSubscriptionIdString(
                                 service.connectedSubscription || "",
                                 service.connectedSubscriptionIdString || "") || "")
        if (issue === "") {
            lastConnectionHealthIssue = ""
            return
        }
        if (issue === lastConnectionHealthIssue)
            return
        lastConnectionHealthIssue = issue
        showServiceConnectionFailure(issue)
    }

    function handleApplicationActivated() {
        if (!auth.isLoggedIn || auth.isInitializing)
            return
        if (service.isConnected)
            ensureConnectedExpiryScheduled()
        refreshSubscriptionSnapshotInBackground()
    }

    Timer {
        id: automaticSubscriptionRefreshTimer
        objectName: "automaticSubscriptionRefreshTimer"
        interval: service.isConnected ? mainView.connectedSubscriptionRefreshMs
                                      : mainView.idleSubscriptionRefreshMs
        repeat: true
        running: auth.isLoggedIn && !auth.isInitializing
        onTriggered: mainView.refreshSubscriptionSnapshotInBackground()
    }

    Timer {
        id: connectedSubscriptionExpiryTimer
        objectName: "connectedSubscriptionExpiryTimer"
        repeat: false
        onTriggered: mainView.refreshSubscriptionSnapshotInBackground()
    }

    Connections {
        target: auth
        function onIsLoggedInChanged() {
            if (auth.isLoggedIn) {
                mainView.clearAuthPage()
                mainView.hideMenuPage()
                Qt.callLater(mainView.ensureCurrentSectionLoaded)
                automaticSubscriptionRefreshTimer.restart()
                return
            }
            subscriptionsPage.cancelPendingSubscriptionSwitch()
            mainView.logoutPending = false
            mainView.currentSection = 0
            mainView.hideMenuPage()
            mainView.showLoginPage()
            automaticSubscriptionRefreshTimer.stop()
            connectedSubscriptionExpiryTimer.stop()
            if (service.isConnected || service.connectionTransitionActive
                    || service.connectionCleanupRequired)
                service.forceDisconnect("auth_lost")
        }
        function onLoginSucceeded() {
            mainView.currentSection = 0
            mainView.clearAuthPage()
            mainView.hideMenuPage()
            Qt.callLater(mainView.ensureCurrentSectionLoaded)
        }
        // Signed out because the session expired and could not be renewed: say why.
        function onSignInRequired() {
            mainView.showMessage(Translations.t("error_auth_expired_title"),
                                 Translations.t("error_auth_expired"))
        }
        function onSecretStoreUnavailable() {
            mainView.showMessage(Translations.t("secret_service_unreachable_title"),
                                 Translations.t("secret_service_unreachable_message"))
        }
    }

    Connections {
        target: Qt.application
        function onStateChanged() {
            if (Qt.application.state === Qt.ApplicationActive)
                mainView.handleApplicationActivated()
        }
    }

    Connections {
        target: subscribeHandler
        function onFetchFailed(error) { mainView.handleSubscriptionFetchFailure(error) }
        function onConnectionValidationRefreshFailed(error) {
            mainView.handleSubscriptionFetchFailure(error)
        }
        function onConnectionValidationSnapshotUpdated() {
            mainView.checkConnectedSubscriptionHealth()
        }
        function onNodesFetched() {
            mainView.ensureConnectedExpiryScheduled()
            mainView.checkConnectedSubscriptionHealth()
        }
        function onSubscriptionsChanged() {
            mainView.scheduleConnectedSubscriptionExpiryCheck()
            mainView.checkConnectedSubscriptionHealth()
        }
    }

    Connections {
        target: service
        function onIsConnectedChanged() {
            if (mainView.logoutPending)
                Qt.callLater(mainView.completePendingLogoutIfDisconnected)
            if (auth.isLoggedIn && !auth.isInitializing)
                automaticSubscriptionRefreshTimer.restart()
            else
                automaticSubscriptionRefreshTimer.stop()
            if (service.isConnected) {
                mainView.ensureConnectedExpiryScheduled()
                mainView.refreshSubscriptionSnapshotInBackground()
            } else {
                connectedSubscriptionExpiryTimer.stop()
                mainView.lastConnectionHealthIssue = ""
                if (!mainView.logoutPending)
                    mainView.refreshSubscriptionSnapshot()
            }
        }
        function onConnectionTransitionChanged() {
            if (mainView.logoutPending)
                Qt.callLater(mainView.completePendingLogoutIfDisconnected)
        }
        function onConnectionFailed(error) {
            const text = (error === undefined || error === null) ? "" : String(error)
            if (text === "subscription_expired" || text === "no_remaining_traffic") {
                const alreadyShown = mainView.lastConnectionHealthIssue === text
                mainView.lastConnectionHealthIssue = text
                if (alreadyShown)
                    return
            }
            mainView.showServiceConnectionFailure(text)
        }
        function onLogUploadSucceeded() {
            UserInput.answer(mainView.logUploadAction, function () {
                mainView.showMessage(Translations.t("upload_logs_title"),
                                     Translations.t("upload_logs_success"))
            })
        }
        function onLogUploadFailed(reason, retryAfterSeconds) {
            UserInput.answer(mainView.logUploadAction, function () {
                mainView.showMessage(Translations.t("upload_logs_title"),
                                     mainView.uploadLogsFailureMessage(reason, retryAfterSeconds))
            })
        }
    }

    // A settings file the program could not read was moved aside, so the preferences and the
    // sign-in start anew: say where the old file went, once for each file.
    function tellKeptAsideSettingsFiles() {
        const files = appConfig.takeKeptAsideSettingsFiles()
        if (!files || files.length === 0)
            return
        showMessage(Translations.t("settings_kept_aside_title"),
                    Translations.t("settings_kept_aside_message").arg(files.join("\n")))
    }

    Connections {
        target: appConfig
        function onSettingsFilesKeptAside() { mainView.tellKeptAsideSettingsFiles() }
    }

    Component.onCompleted: {
        Qt.callLater(ensureCurrentSectionLoaded)
        // Those moved aside as the program started, before the shell could hear of them.
        Qt.callLater(tellKeptAsideSettingsFiles)
    }

    // ---- Layout -----------------------------------------------------------------------------

    // Placed by anchors inside one title area: under Qt 6.4 the header row did not place titles
    // that become visible after its first layout (the sign-in titles landed on the menu button).
    component SectionTitle: Text {
        property string key: ""
        anchors.verticalCenter: parent ? parent.verticalCenter : undefined
        width: parent ? parent.width : implicitWidth
        textFormat: Text.PlainText
        text: Translations.t(key)
        font.pixelSize: 24
        font.weight: Theme.emphasisFontWeight
        color: Theme.textColor
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    component AuthTitle: SectionTitle {
        font.pixelSize: Qt.platform.os === "android" || Qt.platform.os === "ios" ? 20 : 24
    }

    Rectangle {
        id: contentPanel
        objectName: "contentPanel"
        anchors.fill: parent
        color: mainView.contentPanelColor
        clip: true

        ColumnLayout {
            id: shellColumn
            anchors.fill: parent
            anchors.margins: 12
            spacing: 12
            // Under the open side menu nothing of it can be seen, nor is drawn. It shows again as
            // the menu starts to close, so the keyboard can go back to the menu button.
            visible: !mainView.showingMenu || menuOverlay.openFraction < 1

            RowLayout {
                objectName: "headerRow"
                Layout.fillWidth: true
                spacing: 12

                Button {
                    id: menuButton
                    objectName: "menuButton"
                    Layout.preferredWidth: 40
                    Layout.preferredHeight: 40
                    padding: 0
                    hoverEnabled: true
                    enabled: !mainView.menuBlockedByPayment
                    opacity: enabled ? 1.0 : 0.38

                    HoverHandler {
                        enabled: menuButton.enabled
                        cursorShape: Qt.PointingHandCursor
                    }
                    FocusRing {
                        shown: menuButton.visualFocus
                        controlRadius: Theme.menuItemRadius
                    }
                    Keys.onReturnPressed: if (menuButton.enabled) mainView.showMenuPage()
                    Keys.onEnterPressed: if (menuButton.enabled) mainView.showMenuPage()

                    background: Rectangle {
                        radius: Theme.menuItemRadius
                        color: (menuButton.down || menuButton.hovered) ? Theme.hoverBackgroundColor
                                                                       : "transparent"
                    }
                    contentItem: Item {
                        AppIcon {
                            anchors.centerIn: parent
                            source: "qrc:/icons/menu.svg"
                            tint: Theme.iconColor
                        }
                    }
                    onClicked: mainView.showMenuPage()
                }

                Item {
                    objectName: "titleArea"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 40

                    SectionTitle {
                        objectName: "title_connect"
                        key: "connect"
                        visible: !mainView.showingAuthPage && mainView.currentSection === 0
                    }
                    SectionTitle {
                        objectName: "title_store"
                        key: "store"
                        visible: !mainView.showingAuthPage && mainView.currentSection === 1
                    }
                    SectionTitle {
                        objectName: "title_tickets"
                        key: "tickets"
                        visible: !mainView.showingAuthPage && mainView.currentSection === 2
                    }
                    AuthTitle {
                        objectName: "title_login"
                        key: "login"
                        visible: mainView.authPage === "login"
                    }
                    AuthTitle {
                        objectName: "title_create_account"
                        key: "create_account"
                        visible: mainView.authPage === "register"
                    }
                    AuthTitle {
                        objectName: "title_reset_password"
                        key: "reset_password"
                        visible: mainView.authPage === "reset"
                    }
                    SectionTitle {
                        objectName: "title_rewards"
                        key: "rewards"
                        visible: !mainView.showingAuthPage && mainView.currentSection === 3
                    }
                    SectionTitle {
                        objectName: "title_settings"
                        key: "settings"
                        visible: !mainView.showingAuthPage && mainView.currentSection === 4
                    }
                    SectionTitle {
                        objectName: "title_announcement"
                        key: "announcement"
                        visible: !mainView.showingAuthPage && mainView.currentSection === 5
                    }
                    SectionTitle {
                        objectName: "title_official_site_nav"
                        key: "official_site_nav"
                        visible: !mainView.showingAuthPage && mainView.currentSection === 6
                    }
                }

                Button {
                    id: loggedOutDisconnectButton
                    objectName: "loggedOutDisconnectButton"
                    visible: mainView.vpnRecoveryVisible
                    enabled: !service.isDisconnecting
                    hoverEnabled: true
                    text: Translations.t("disconnect")

                    HoverHandler {
                        objectName: "loggedOutDisconnectHover"
                        enabled: loggedOutDisconnectButton.enabled
                        cursorShape: Qt.PointingHandCursor
                    }
                    FocusRing {
                        shown: loggedOutDisconnectButton.visualFocus
                        controlRadius: Theme.menuItemRadius
                    }
                    Keys.onReturnPressed: {
                        if (loggedOutDisconnectButton.enabled)
                            loggedOutDisconnectButton.clicked()
                    }
                    Keys.onEnterPressed: {
                        if (loggedOutDisconnectButton.enabled)
                            loggedOutDisconnectButton.clicked()
                    }

                    background: Rectangle {
                        radius: Theme.menuItemRadius
                        color: (loggedOutDisconnectButton.down || loggedOutDisconnectButton.hovered)
                               ? Theme.hoverBackgroundColor : Theme.surfaceColor
                        border.width: 1
                        border.color: Theme.hairlineColor
                    }
                    contentItem: Text {
                        textFormat: Text.PlainText
                        text: loggedOutDisconnectButton.text
                        color: loggedOutDisconnectButton.enabled ? Theme.dangerColor
                                                                 : Theme.subtleTextColor
                        font.pixelSize: Theme.bodyFontSize
                        font.weight: Theme.emphasisFontWeight
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                    onClicked: {
                        if (service.connectionCleanupRequired)
                            service.forceDisconnect("cleanup_retry")
                        else if (service.isConnecting)
                            service.forceDisconnect("user_cancel_start")
                        else
                            service.forceDisconnect("user_disconnect")
                    }
                }
            }

            Rectangle {
                objectName: "headerDivider"
                Layout.fillWidth: true
                Layout.preferredHeight: 1
                color: Theme.dividerColor
                visible: mainView.showingAuthPage
                         || (mainView.currentSection >= 0 && mainView.currentSection <= 6)
            }

            StackLayout {
                id: pageStack
                objectName: "pageStack"
                Layout.fillWidth: true
                Layout.fillHeight: true
                currentIndex: mainView.authPage === "login" ? 7
                            : mainView.authPage === "register" ? 8
                            : mainView.authPage === "reset" ? 9
                            : mainView.currentSection

                SubscriptionsPage {
                    id: subscriptionsPage
                    objectName: "subscriptionsPage"
                    active: mainView.pageCondition(0)
                    onShowMessage: function (title, text) { mainView.showMessage(title, text) }
                    onLoginRequested: mainView.showLoginPage()
                    onOpenStoreRequested: mainView.openStore()
                }
                // Every section but the start one, and the sign-in views, are made on their
                // first visit (LazyPage) from their files; the ids name the slots, which forward
                // what the shell calls.
                LazyPage {
                    id: storePage
                    objectName: "storePageSlot"
                    active: mainView.pageCondition(1)
                    readonly property bool paymentOverlayOpen: !!page && page.paymentOverlayOpen
                    function ensureStoreDataLoaded() { ensurePage().ensureStoreDataLoaded() }
                    pageSource: Qt.resolvedUrl("store/StorePage.qml")
                    pageProperties: ({
                        objectName: "storePage",
                        menuOpen: Qt.binding(function () { return mainView.showingMenu })
                    })
                }
                LazyPage {
                    id: ticketPage
                    objectName: "ticketPageSlot"
                    active: mainView.pageCondition(2)
                    pageSource: Qt.resolvedUrl("support/TicketPage.qml")
                    pageProperties: ({ objectName: "ticketPage" })
                }
                LazyPage {
                    id: rewardPage
                    objectName: "rewardPageSlot"
                    active: mainView.pageCondition(3)
                    pageSource: Qt.resolvedUrl("reward/RewardPage.qml")
                    pageProperties: ({ objectName: "rewardPage" })
                    Connections {
                        target: rewardPage.page
                        function onLoginRequested() { mainView.showLoginPage() }
                        function onOpenStoreRequested() { mainView.openStore() }
                    }
                }
                LazyPage {
                    id: settingsPage
                    objectName: "settingsPageSlot"
                    active: mainView.pageCondition(4)
                    pageSource: Qt.resolvedUrl("settings/SettingsPage.qml")
                    pageProperties: ({ objectName: "settingsPage" })
                    Connections {
                        target: settingsPage.page
                        function onUploadLogsRequested() {
                            mainView.logUploadAction = UserInput.action()
                            service.uploadLogs()
                        }
                    }
                }
                LazyPage {
                    id: announcementPage
                    objectName: "announcementPageSlot"
                    active: mainView.pageCondition(5)
                    function ensureAnnouncementsLoaded() {
                        ensurePage().ensureAnnouncementsLoaded()
                    }
                    pageSource: Qt.resolvedUrl("announcement/AnnouncementPage.qml")
                    pageProperties: ({ objectName: "announcementPage" })
                    Connections {
                        target: announcementPage.page
                        function onAnnouncementSelected(item) { mainView.announcementSelected(item) }
                    }
                }
                LazyPage {
                    id: websitePage
                    objectName: "websitePageSlot"
                    active: mainView.pageCondition(6)
                    pageSource: Qt.resolvedUrl("WebsitePage.qml")
                    pageProperties: ({ objectName: "websitePage" })
                    Connections {
                        target: websitePage.page
                        function onUpdateRequested() { mainView.updateRequested() }
                    }
                }
                LazyPage {
                    id: loginViewSlot
                    objectName: "loginViewSlot"
                    pageSource: Qt.resolvedUrl("signin/LoginView.qml")
                    pageProperties: ({ objectName: "loginView" })
                    Connections {
                        target: loginViewSlot.page
                        function onNavigateToRegister() { mainView.showRegisterPage() }
                        function onNavigateToResetPassword(mode) {
                            mainView.showResetPasswordPage(mode)
                        }
                    }
                }
                LazyPage {
                    id: registerViewSlot
                    objectName: "registerViewSlot"
                    active: mainView.authPage === "register"
                    pageSource: Qt.resolvedUrl("signin/RegisterView.qml")
                    pageProperties: ({ objectName: "registerView" })
                    Connections {
                        target: registerViewSlot.page
                        function onNavigateToLogin() { mainView.showLoginPage() }
                    }
                }
                LazyPage {
                    id: resetPasswordViewSlot
                    objectName: "resetPasswordViewSlot"
                    active: mainView.authPage === "reset"
                    pageSource: Qt.resolvedUrl("signin/ResetPasswordView.qml")
                    pageProperties: ({
                        objectName: "resetPasswordView",
                        resetMode: Qt.binding(function () { return mainView.resetPasswordMode })
                    })
                    Connections {
                        target: resetPasswordViewSlot.page
                        function onResetModeChangeRequested(mode) {
                            mainView.resetPasswordMode = mode === "phone" ? "phone" : "email"
                        }
                        function onNavigateToLogin() { mainView.showLoginPage() }
                    }
                }
            }
        }

        Item {
            id: menuOverlay
            objectName: "menuOverlay"

            property bool initialized: false
            // 0 closed, 1 open. Only this fraction is animated, so a change of the panel's
            // width moves the closed overlay at once instead of sliding it across the page.
            property real openFraction: initialized && mainView.showingMenu ? 1 : 0

            anchors.top: parent.top
            anchors.bottom: parent.bottom
            width: contentPanel.width
            x: -width * (1 - openFraction)
            // Wholly off the panel it would still be drawn, icon layers and all, in every frame.
            visible: openFraction > 0

            Behavior on openFraction {
                enabled: menuOverlay.initialized
                NumberAnimation { duration: 260; easing.type: Easing.OutCubic }
            }

            // A view closed at once is gone before the deferred call runs.
            Component.onCompleted: Qt.callLater(function () {
                if (menuOverlay)
                    menuOverlay.initialized = true
            })

            Rectangle {
                anchors.fill: parent
                color: mainView.contentPanelColor
            }

            MouseArea {
                objectName: "menuInputBlocker"
                anchors.fill: parent
                enabled: mainView.showingMenu
                acceptedButtons: Qt.AllButtons
                hoverEnabled: true
                preventStealing: true
            }

            // Made on the first opening: many runs never open the menu.
            Loader {
                id: menuPageLoader
                objectName: "menuPageSlot"
                anchors.fill: parent
                anchors.margins: 12
                active: false
                source: "MenuPage.qml"
                onLoaded: {
                    item.open = Qt.binding(function () { return mainView.showingMenu })
                    item.isLoggedIn = Qt.binding(function () { return auth.isLoggedIn })
                    item.userEmail = Qt.binding(function () { return auth.userEmail })
                    item.currentSection = Qt.binding(function () {
                        return mainView.currentSection
                    })
                }
            }

            Connections {
                target: menuPageLoader.item
                function onSectionSelected(index) { mainView.selectMenuSection(index) }
                function onLoginRequested() { mainView.showLoginPage() }
                function onLogoutRequested() { mainView.requestLogout() }
                function onCloseRequested() { mainView.hideMenuPage() }
                function onAboutRequested() { aboutDialog.open() }
            }
        }
    }

    LazyPopup {
        id: aboutDialog
        objectName: "aboutDialogSlot"
        popupSource: Qt.resolvedUrl("AboutDialog.qml")
    }

    function pageCondition(index) {
        return !showingAuthPage && !showingMenu && currentSection === index
    }
}
