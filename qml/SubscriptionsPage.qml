import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Shapes
import appclient

// The connect page: one plan card for the display subscription (the connected one, else the
// first of the list) with its power button, or the empty state; the connect actions with the
// privilege check and the queued subscription switch; the free-plan claim.
Item {
    id: subscriptionsPage

    // ---- Host and page state ----------------------------------------------------------------

    property bool active: false
    property bool pendingInitialSubscriptionLoad: false
    property bool manualRefreshInProgress: false
    property bool claimFreeInProgress: false
    property bool suppressNextFetchFailure: false
    property string fetchErrorMessage: ""
    property int subscriptionDataRevision: 0
    property var connectedSubscriptionSnapshot: ({})

    // The connect request held while the password dialog is open.
    property var pendingConnectAction: null
    property string pendingConnectSubscriptionUrl: ""
    property string pendingConnectSubscriptionId: ""
    property string pendingConnectTag: ""
    property bool pendingConnectAutoRoute: false

    // The destination of a switch queued while the current connection stops.
    property string pendingSubscriptionSwitchUrl: ""
    property string pendingSubscriptionSwitchId: ""

    // Decorative colours of the hero panels and power buttons only.
    readonly property color accentSoftColor: Theme.darkMode ? "#8be1ff" : "#3aa3eb"
    readonly property color accentShadowColor: Theme.darkMode ? "#5dc2ff" : "#1289e0"
    readonly property color successSoftColor: Theme.darkMode ? "#86f0dc" : "#39c1a4"
    readonly property color successShadowColor: Theme.darkMode ? "#42e4c8" : "#15b594"

    readonly property int heroPanelHeight: 300
    readonly property int summaryToHeroSpacing: 16
    readonly property int subscriptionSummaryCardMinimumHeight: 140

    readonly property bool showingSubscriptionLoadingState: auth.isLoggedIn
        && (auth.isInitializing || manualRefreshInProgress || pendingInitialSubscriptionLoad
            || (subscribeHandler.isLoading && !subscribeHandler.hasFetchedNodes
                && !manualRefreshInProgress))
    readonly property bool connectionTransitionInProgress: service.connectionTransitionActive
    readonly property bool hasConnectedSubscriptionSnapshot: service.isConnected
        && subscriptionMatchesConnected(recordText(connectedSubscriptionSnapshot, "url"),
                                        recordText(connectedSubscriptionSnapshot, "id_string"))
    readonly property bool hasDisplaySubscription: subscribeHandler.subscriptionCount > 0
                                                   || hasConnectedSubscriptionSnapshot

    signal showMessage(string title, string text)
    signal loginRequested()
    signal openStoreRequested()
    signal reconnectFlashRequested(int subscriptionIndex)

    // ---- Display subscription ---------------------------------------------------------------

    // A field of a subscription record as text, "" when missing.
    function recordText(record, key) {
        if (!record)
            return ""
        const value = record[key]
        return value === undefined || value === null ? "" : String(value)
    }

    function subscriptionMatchesConnected(subscriptionUrl, subscriptionId) {
        if (!service.isConnected)
            return false
        const connectedId = service.connectedSubscriptionIdString
                            ? String(service.connectedSubscriptionIdString) : ""
        if (connectedId !== "" && subscriptionId)
            return connectedId === String(subscriptionId)
        const connectedUrl = service.connectedSubscription ? String(service.connectedSubscription) : ""
        return connectedUrl !== "" && connectedUrl === String(subscriptionUrl || "")
    }

    function subscriptionIndexForIdentity(subscriptionUrl, subscriptionId) {
        const url = subscriptionUrl ? String(subscriptionUrl) : ""
        const id = subscriptionId ? String(subscriptionId) : ""
        if (url === "" && id === "")
            return -1
        const count = subscribeHandler.subscriptionCount
        for (let i = 0; i < count; ++i) {
            const record = subscribeHandler.getSubscription(i)
            if (id !== "" ? recordText(record, "id_string") === id
                          : recordText(record, "url") === url)
                return i
        }
        return -1
    }

    function updateConnectedSubscriptionSnapshot() {
        if (!service.isConnected || !service.connectedSubscription) {
            connectedSubscriptionSnapshot = ({})
            return
        }
        const index = subscriptionIndexForIdentity(service.connectedSubscription,
                                                   service.connectedSubscriptionIdString)
        if (index < 0)
            return
        const record = subscribeHandler.getSubscription(index)
        if (recordText(record, "url") !== "")
            connectedSubscriptionSnapshot = record
    }

    function displaySubscriptionIndex() {
        if (service.isConnected && service.connectedSubscription) {
            const index = subscriptionIndexForIdentity(service.connectedSubscription,
                                                       service.connectedSubscriptionIdString)
            if (index >= 0)
                return index
            if (hasConnectedSubscriptionSnapshot)
                return -1
        }
        return subscribeHandler.subscriptionCount > 0 ? 0 : -1
    }

    function displaySubscriptionData() {
        const index = displaySubscriptionIndex()
        if (index >= 0)
            return subscribeHandler.getSubscription(index)
        if (hasConnectedSubscriptionSnapshot)
            return connectedSubscriptionSnapshot
        return ({})
    }

    // ---- Loading and refresh ----------------------------------------------------------------

    function ensureSubscriptionsLoaded() {
        if (!auth.isLoggedIn || auth.isInitializing || subscribeHandler.hasFetchedNodes) {
            pendingInitialSubscriptionLoad = false
            deferredSubscriptionRefreshTimer.stop()
            return
        }
        pendingInitialSubscriptionLoad = true
        deferredSubscriptionRefreshTimer.restart()
    }

    function performSubscriptionRefresh() {
        if (!auth.isLoggedIn) {
            pendingInitialSubscriptionLoad = false
            return
        }
        subscribeHandler.fetchNodes()
        // Accepted, but overtaken before it ran (nothing loads): no end signal will come.
        if (!subscribeHandler.isLoading)
            pendingInitialSubscriptionLoad = false
    }

    function manualRefreshSubscriptions() {
        if (!auth.isLoggedIn || manualRefreshInProgress || connectionTransitionInProgress)
            return
        manualRefreshInProgress = true
        suppressNextFetchFailure = false
        pendingInitialSubscriptionLoad = false
        Qt.callLater(function () {
            if (!subscriptionsPage.manualRefreshInProgress)
                return
            if (!subscribeHandler.fetchNodes() || !subscribeHandler.isLoading)
                subscriptionsPage.manualRefreshInProgress = false
        })
    }

    function showFetchFailure(error) {
        const key = Translations.errorKey(error)
        const message = key !== "" ? Translations.t(key) : Translations.translateError(error)
        if (key === "error_auth_expired") {
            fetchErrorMessage = ""
            claimFlash.showError(Translations.t("error_auth_expired_title"), message)
            return
        }
        if (key === "error_timeout" || key === "error_connection") {
            fetchErrorMessage = ""
            claimFlash.showError(Translations.t("error_connection_restart_title"),
                                 Translations.t("error_connection_restart_message"))
            return
        }
        fetchErrorMessage = message
    }

    function flashReconnect(subscriptionIndex) {
        reconnectFlashRequested(subscriptionIndex)
    }

    // ---- Messages and dialogs ---------------------------------------------------------------

    function showVipUpgradePrompt() {
        vipUpgradeDialog.open()
    }

    function showNoAvailableRoute() {
        showMessage(Translations.t("no_available_route_title"),
                    Translations.t("no_available_route_message"))
    }

    function showNoRemainingTraffic() {
        noRemainingTrafficDialog.open()
    }

    function showSubscriptionConnectionIssue(issue) {
        const code = issue ? String(issue) : ""
        if (code === "")
            return false
        if (code === "no_remaining_traffic") {
            showNoRemainingTraffic()
            return true
        }
        const known = ["subscription_expired", "subscription_changed", "subscription_unavailable",
                       "subscription_verify_failed"]
        const shown = known.indexOf(code) >= 0 ? code : "subscription_verify_failed"
        showMessage(Translations.t(shown + "_title"), Translations.t(shown + "_message"))
        return true
    }

    // ---- Connect actions --------------------------------------------------------------------

    function serviceBusy() {
        return service.isConnected || service.connectionTransitionActive
                || service.connectionCleanupRequired
    }

    function cancelPendingSubscriptionSwitch() {
        pendingSubscriptionSwitchUrl = ""
        pendingSubscriptionSwitchId = ""
    }

    function queuePendingSubscriptionSwitch(subscriptionUrl) {
        pendingSubscriptionSwitchUrl = subscriptionUrl
        pendingSubscriptionSwitchId = subscribeHandler.subscriptionIdStringForUrl(subscriptionUrl)
    }

    function clearPendingPrivilegeConnection(preserveForRelaunch) {
        pendingConnectAction = null
        pendingConnectSubscriptionUrl = ""
        pendingConnectSubscriptionId = ""
        pendingConnectTag = ""
        pendingConnectAutoRoute = false
        if (preserveForRelaunch !== true)
            service.clearPendingConnection()
    }

    function applyTunnelModeAndConnect(connectAction) {
        if (!auth.isLoggedIn || serviceBusy())
            return false
        const preferred = !!appConfig.tunEnabled
        service.tunEnabled = preferred
        if (!!service.tunEnabled !== preferred) {
            // Never start in the mode the user did not choose.
            service.recordConnectionFailurePopup("connect_preparation", "tunnel_mode_rejected")
            showMessage(Translations.t("vpn_connection_failed_title"),
                        Translations.t("vpn_connection_failed_message"))
            return false
        }
        if (!auth.isLoggedIn || serviceBusy())
            return false
        connectAction()
        return true
    }

    function connectSubscriptionNow(subscriptionUrl, subscriptionId) {
        let url = subscriptionUrl ? String(subscriptionUrl) : ""
        if (!auth.isLoggedIn || url === "" || service.isConnected
                || service.connectionTransitionActive)
            return false
        if (subscriptionId) {
            url = subscribeHandler.subscriptionUrlForIdString(subscriptionId)
            if (!url) {
                showSubscriptionConnectionIssue("subscription_verify_failed")
                cancelPendingSubscriptionSwitch()
                return false
            }
        }
        if (service.connectionCleanupRequired) {
            queuePendingSubscriptionSwitch(url)
            service.forceDisconnect("cleanup_retry")
            return true
        }
        if (showSubscriptionConnectionIssue(
                    subscribeHandler.connectionUsabilityIssueForSubscription(url))) {
            cancelPendingSubscriptionSwitch()
            return false
        }
        cancelPendingSubscriptionSwitch()
        if (!service.selectSubscription(url)) {
            showNoAvailableRoute()
            return false
        }
        service.ToggleConnection()
        return true
    }

    function continuePendingSubscriptionSwitch() {
        if (pendingSubscriptionSwitchUrl === "")
            return
        if (!auth.isLoggedIn) {
            cancelPendingSubscriptionSwitch()
            return
        }
        if (service.connectionTransitionActive || service.connectionCleanupRequired)
            return
        if (service.isConnected) {
            cancelPendingSubscriptionSwitch()
            return
        }
        let url = pendingSubscriptionSwitchUrl
        const id = pendingSubscriptionSwitchId
        cancelPendingSubscriptionSwitch()
        if (id !== "") {
            url = subscribeHandler.subscriptionUrlForIdString(id)
            if (!url) {
                showMessage(Translations.t("subscription_verify_failed_title"),
                            Translations.t("subscription_verify_failed_message"))
                return
            }
        }
        connectWithPrivilegeCheck(url, function () {
            return subscriptionsPage.connectSubscriptionNow(url, id)
        })
    }

    function startOrQueueSubscriptionConnection(subscriptionUrl) {
        const url = subscriptionUrl ? String(subscriptionUrl) : ""
        if (!auth.isLoggedIn || url === "" || service.connectionTransitionActive)
            return false
        if (service.connectionCleanupRequired) {
            queuePendingSubscriptionSwitch(url)
            service.forceDisconnect("cleanup_retry")
            return true
        }
        if (!service.isConnected) {
            const id = subscribeHandler.subscriptionIdStringForUrl(url)
            connectWithPrivilegeCheck(url, function () {
                return subscriptionsPage.connectSubscriptionNow(url, id)
            })
            return true
        }
        queuePendingSubscriptionSwitch(url)
        service.forceDisconnect("subscription_switch")
        Qt.callLater(continuePendingSubscriptionSwitch)
        return true
    }

    function connectWithPrivilegeCheck(subUrl, connectAction, selectedTag, selectedAutoRoute) {
        if (!auth.isLoggedIn || serviceBusy())
            return
        if (!appConfig.tunEnabled || service.hasPrivileges) {
            clearPendingPrivilegeConnection(false)
            applyTunnelModeAndConnect(connectAction)
            return
        }
        pendingConnectSubscriptionUrl = subUrl
        pendingConnectSubscriptionId = subscribeHandler.subscriptionIdStringForUrl(subUrl)
        pendingConnectTag = selectedTag ? String(selectedTag) : ""
        pendingConnectAutoRoute = !!selectedAutoRoute
        if (service.requiresPasswordInput) {
            pendingConnectAction = connectAction
            elevationDialog.open()
            return
        }
        service.preparePendingConnection(subUrl, pendingConnectTag, pendingConnectAutoRoute)
        const granted = service.requestPrivileges()
        if (granted && service.hasPrivileges) {
            clearPendingPrivilegeConnection(false)
            applyTunnelModeAndConnect(connectAction)
        } else if (!granted) {
            clearPendingPrivilegeConnection(false)
        }
        // Granted without the capability here: the program restarts and resumes the stored request.
    }

    function handleEmptyStateAction(allowDisconnect) {
        if (service.isDisconnecting)
            return
        if (service.isConnecting || (allowDisconnect === true && service.isConnected)) {
            service.forceDisconnect(service.isConnecting ? "user_cancel_start" : "user_disconnect")
            return
        }
        if (service.connectionCleanupRequired) {
            service.forceDisconnect("cleanup_retry")
            return
        }
        if (showingSubscriptionLoadingState)
            return
        if (auth.isLoggedIn)
            openStoreRequested()
        else
            loginRequested()
    }

    // ---- Free-plan claim --------------------------------------------------------------------

    function claimFreePlan() {
        if (claimFreeInProgress)
            return
        if (!auth.isLoggedIn) {
            loginRequested()
            return
        }
        claimFreeInProgress = true
        // Blocks in a nested event loop; the outcome handlers run before it returns.
        if (!subscribeHandler.claimFreeSubscription())
            claimFreeInProgress = false
    }

    function formatClaimRemaining(seconds) {
        const value = Number(seconds)
        const remaining = Math.max(0, isFinite(value) ? value : 0)
        const totalMinutes = Math.max(1, Math.ceil(remaining / 60))
        const hours = Math.floor(totalMinutes / 60)
        const minutes = totalMinutes % 60
        if (hours > 0 && minutes === 0)
            return Translations.t("free_plan_claim_wait_hours_only").arg(hours)
        if (hours > 0)
            return Translations.t("free_plan_claim_wait_hours").arg(hours).arg(minutes)
        return Translations.t("free_plan_claim_wait_minutes").arg(minutes)
    }

    function showClaimFlash(success, title, message) {
        if (success)
            claimFlash.showSuccess(title, message)
        else
            claimFlash.showError(title, message)
    }

    onActiveChanged: {
        if (active) {
            if (auth.isLoggedIn && !auth.isInitializing)
                ensureSubscriptionsLoaded()
            return
        }
        deferredSubscriptionRefreshTimer.stop()
        pendingInitialSubscriptionLoad = false
    }

    // The animated backdrop behind a power button: four translucent shapes that drift and breathe.
    component HeroDecoration: Item {
        property color haloColor
        property real haloOpacity
        property color softColor
        property color shadowColor
        property real shadowOpacity
        property color coreColor
        property real coreOpacity
        property real driftA
        property real driftB
        property real breathe

        width: 252
        height: 252

        SequentialAnimation on driftA {
            loops: Animation.Infinite
            NumberAnimation { from: 0.0; to: 1.0; duration: 2200; easing.type: Easing.InOutSine }
            NumberAnimation { from: 1.0; to: 0.0; duration: 2200; easing.type: Easing.InOutSine }
        }
        SequentialAnimation on driftB {
            loops: Animation.Infinite
            NumberAnimation { from: 0.0; to: 1.0; duration: 2800; easing.type: Easing.InOutSine }
            NumberAnimation { from: 1.0; to: 0.0; duration: 2800; easing.type: Easing.InOutSine }
        }
        SequentialAnimation on breathe {
            loops: Animation.Infinite
            NumberAnimation { from: 0.0; to: 1.0; duration: 1800; easing.type: Easing.InOutSine }
            NumberAnimation { from: 1.0; to: 0.0; duration: 1800; easing.type: Easing.InOutSine }
        }

        Rectangle {
            width: 230 + 10 * parent.breathe
            height: width
            radius: width / 2
            anchors.centerIn: parent
            color: parent.haloColor
            opacity: parent.haloOpacity
        }
        Rectangle {
            width: 214
            height: 186
            radius: 93
            x: 22 + 14 * parent.driftA
            y: 34 - 8 * parent.breathe
            rotation: 18
            color: parent.softColor
            opacity: 0.24
        }
        Rectangle {
            width: 196
            height: 220
            radius: 98
            x: 16 - 18 * parent.driftB
            y: 20 + 10 * parent.driftA
            rotation: -20
            color: parent.shadowColor
            opacity: parent.shadowOpacity
        }
        Rectangle {
            width: 188
            height: 188
            radius: 94
            x: 32 - 10 * parent.breathe
            y: 30 + 8 * parent.driftB
            color: parent.coreColor
            opacity: parent.coreOpacity
        }
    }

    // ---- Dialogs ----------------------------------------------------------------------------

    Dialog {
        id: elevationDialog
        objectName: "elevationDialog"

        property string errorMessage: ""
        property bool preservePendingConnectionOnClose: false
        // True while the password is with the service: the dialog neither closes by itself nor
        // submits again, so a restart hand-off cannot lose the stored connect request.
        property bool requestRunning: false

        function submit() {
            if (requestRunning || passwordField.text.length === 0)
                return
            if (!auth.isLoggedIn || subscriptionsPage.serviceBusy()) {
                close()
                return
            }
            let url = subscriptionsPage.pendingConnectSubscriptionUrl
            const id = subscriptionsPage.pendingConnectSubscriptionId
            if (id !== "")
                url = subscribeHandler.subscriptionUrlForIdString(id)
            const issue = !url ? "subscription_verify_failed"
                               : subscribeHandler.connectionUsabilityIssueForSubscriptionIdString(url, id)
            if (issue) {
                subscriptionsPage.pendingConnectAction = null
                subscriptionsPage.pendingConnectSubscriptionUrl = ""
                subscriptionsPage.pendingConnectSubscriptionId = ""
                service.clearPendingConnection()
                close()
                subscriptionsPage.showSubscriptionConnectionIssue(issue)
                return
            }
            service.preparePendingConnection(url, subscriptionsPage.pendingConnectTag,
                                             subscriptionsPage.pendingConnectAutoRoute)
            requestRunning = true
            let granted = false
            try {
                granted = service.requestPrivilegesWithPassword(passwordField.text)
            } finally {
                requestRunning = false
            }
            if (granted) {
                const action = subscriptionsPage.pendingConnectAction
                const continueHere = !!service.hasPrivileges
                preservePendingConnectionOnClose = !continueHere
                close()
                if (continueHere && action)
                    subscriptionsPage.applyTunnelModeAndConnect(action)
                return
            }
            if (!opened)
                return
            errorMessage = Translations.t("auth_failed")
            passwordField.text = ""
            passwordField.forceActiveFocus()
        }

        anchors.centerIn: parent
        modal: true
        width: 400
        title: Translations.t("admin_privileges_required")
        closePolicy: requestRunning ? Popup.NoAutoClose
                                    : (Popup.CloseOnEscape | Popup.CloseOnPressOutside)

        onOpened: {
            preservePendingConnectionOnClose = false
            passwordField.text = ""
            errorMessage = ""
            passwordField.forceActiveFocus()
        }
        onAboutToHide: {
            // The password never outlives the dialog.
            passwordField.text = ""
            subscriptionsPage.clearPendingPrivilegeConnection(preservePendingConnectionOnClose)
        }

        contentItem: ColumnLayout {
            spacing: 10

            Text {
                Layout.fillWidth: true
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                text: Translations.t("privilege_explanation")
            }

            TextField {
                id: passwordField
                objectName: "passwordField"
                Layout.fillWidth: true
                enabled: !elevationDialog.requestRunning
                placeholderText: Translations.t("enter_password")
                echoMode: TextInput.Password
                onAccepted: elevationDialog.submit()
            }

            Text {
                objectName: "elevationErrorText"
                Layout.fillWidth: true
                visible: elevationDialog.errorMessage !== ""
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                color: "red"
                text: elevationDialog.errorMessage
            }

            RowLayout {
                Layout.alignment: Qt.AlignRight
                spacing: 10

                Button {
                    objectName: "elevationCancelButton"
                    enabled: !elevationDialog.requestRunning
                    text: Translations.t("cancel")
                    onClicked: elevationDialog.close()
                }
                Button {
                    id: submitButton
                    objectName: "submitButton"
                    highlighted: true
                    enabled: passwordField.text.length > 0 && !elevationDialog.requestRunning
                    text: Translations.t("submit")
                    onClicked: elevationDialog.submit()
                }
            }
        }
    }

    Dialog {
        id: vipUpgradeDialog
        objectName: "vipUpgradeDialog"
        anchors.centerIn: parent
        modal: true
        width: Math.min(subscriptionsPage.width - 48, 420)
        closePolicy: Popup.CloseOnEscape
        padding: 0

        background: Rectangle {
            radius: Theme.menuItemRadius
            color: Theme.elevatedSurfaceColor
            border.color: Theme.hairlineColor
            border.width: 1
        }

        contentItem: ColumnLayout {
            spacing: 16

            Text {
                Layout.fillWidth: true
                Layout.topMargin: 24
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                color: Theme.textColor
                font.pixelSize: Theme.emphasisFontSize
                font.weight: Theme.strongFontWeight
                text: Translations.t("vip_route_locked_title")
            }
            Text {
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                color: Theme.mutedTextColor
                font.pixelSize: Theme.bodyFontSize
                text: Translations.t("vip_route_locked_message")
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                Layout.bottomMargin: 24
                spacing: 12

                Button {
                    id: vipUpgradeCancelButton
                    objectName: "vipUpgradeCancelButton"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.preferredHeight: 44
                    hoverEnabled: true
                    text: Translations.t("cancel")
                    background: Rectangle {
                        radius: Theme.menuItemRadius
                        color: vipUpgradeCancelButton.pressed || vipUpgradeCancelButton.hovered
                               ? Theme.hoverBackgroundColor : Theme.surfaceColor
                        border.color: Theme.hairlineColor
                        border.width: 1
                    }
                    contentItem: Text {
                        textFormat: Text.PlainText
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        color: Theme.textColor
                        font.pixelSize: Theme.bodyFontSize
                        font.weight: Theme.emphasisFontWeight
                        text: vipUpgradeCancelButton.text
                    }
                    onClicked: vipUpgradeDialog.close()
                }
                Button {
                    id: vipUpgradeStoreButton
                    objectName: "vipUpgradeStoreButton"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.preferredHeight: 44
                    hoverEnabled: true
                    text: Translations.t("go_to_store")
                    background: Rectangle {
                        radius: Theme.menuItemRadius
                        color: vipUpgradeStoreButton.pressed || vipUpgradeStoreButton.hovered
                               ? Theme.accentStrongColor : Theme.accentColor
                    }
                    contentItem: Text {
                        textFormat: Text.PlainText
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        color: "white"
                        font.pixelSize: Theme.bodyFontSize
                        font.weight: Theme.emphasisFontWeight
                        text: vipUpgradeStoreButton.text
                    }
                    onClicked: {
                        vipUpgradeDialog.close()
                        subscriptionsPage.closeNodePicker()
                        subscriptionsPage.openStoreRequested()
                    }
                }
            }
        }
    }

    Dialog {
        id: noRemainingTrafficDialog
        objectName: "noRemainingTrafficDialog"
        anchors.centerIn: parent
        modal: true
        width: Math.min(subscriptionsPage.width - 48, 420)
        closePolicy: Popup.CloseOnEscape
        padding: 0

        background: Rectangle {
            radius: Theme.menuItemRadius
            color: Theme.elevatedSurfaceColor
            border.color: Theme.hairlineColor
            border.width: 1
        }

        contentItem: ColumnLayout {
            spacing: 16

            Text {
                Layout.fillWidth: true
                Layout.topMargin: 24
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                color: Theme.textColor
                font.pixelSize: Theme.emphasisFontSize
                font.weight: Theme.strongFontWeight
                text: Translations.t("no_remaining_traffic_title")
            }
            Text {
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                color: Theme.mutedTextColor
                font.pixelSize: Theme.bodyFontSize
                text: Translations.t("no_remaining_traffic_message")
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                Layout.bottomMargin: 24
                spacing: 12

                Button {
                    id: noTrafficCancelButton
                    objectName: "noTrafficCancelButton"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.preferredHeight: 44
                    hoverEnabled: true
                    text: Translations.t("cancel")
                    background: Rectangle {
                        radius: Theme.menuItemRadius
                        color: noTrafficCancelButton.pressed || noTrafficCancelButton.hovered
                               ? Theme.hoverBackgroundColor : Theme.surfaceColor
                        border.color: Theme.hairlineColor
                        border.width: 1
                    }
                    contentItem: Text {
                        textFormat: Text.PlainText
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        color: Theme.textColor
                        font.pixelSize: Theme.bodyFontSize
                        font.weight: Theme.emphasisFontWeight
                        text: noTrafficCancelButton.text
                    }
                    onClicked: noRemainingTrafficDialog.close()
                }
                Button {
                    id: noTrafficStoreButton
                    objectName: "noTrafficStoreButton"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.preferredHeight: 44
                    hoverEnabled: true
                    text: Translations.t("go_to_store")
                    background: Rectangle {
                        radius: Theme.menuItemRadius
                        color: noTrafficStoreButton.pressed || noTrafficStoreButton.hovered
                               ? Theme.accentStrongColor : Theme.accentColor
                    }
                    contentItem: Text {
                        textFormat: Text.PlainText
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        color: "white"
                        font.pixelSize: Theme.bodyFontSize
                        font.weight: Theme.emphasisFontWeight
                        text: noTrafficStoreButton.text
                    }
                    onClicked: {
                        noRemainingTrafficDialog.close()
                        subscriptionsPage.closeNodePicker()
                        subscriptionsPage.openStoreRequested()
                    }
                }
            }
        }
    }

    // ---- Page content -----------------------------------------------------------------------

    ColumnLayout {
        anchors.fill: parent
        spacing: 12

        Text {
            id: fetchErrorText
            objectName: "fetchErrorText"
            Layout.fillWidth: true
            visible: text !== ""
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            color: Theme.dangerColor
            text: subscriptionsPage.fetchErrorMessage
        }

        Connections {
            target: subscribeHandler

            function onFetchFailed(error) {
                subscriptionsPage.pendingInitialSubscriptionLoad = false
                subscriptionsPage.manualRefreshInProgress = false
                if (subscriptionsPage.suppressNextFetchFailure) {
                    subscriptionsPage.suppressNextFetchFailure = false
                    return
                }
                subscriptionsPage.showFetchFailure(error)
            }

            function onNodesFetched() {
                subscriptionsPage.pendingInitialSubscriptionLoad = false
                subscriptionsPage.manualRefreshInProgress = false
                subscriptionsPage.suppressNextFetchFailure = false
                subscriptionsPage.fetchErrorMessage = ""
                subscriptionsPage.updateConnectedSubscriptionSnapshot()
                subscriptionsPage.refreshNodePickerModel()
            }

            function onSubscriptionsChanged() {
                subscriptionsPage.subscriptionDataRevision = (subscriptionsPage.subscriptionDataRevision + 1) | 0
                subscriptionsPage.updateConnectedSubscriptionSnapshot()
                subscriptionsPage.refreshNodePickerModel()
            }

            // A fetch can end without its end signal (the handler's data cleared): the page's
            // load state must not outlive it and hold the window-wide overlay.
            function onIsLoadingChanged() {
                if (subscribeHandler.isLoading || deferredSubscriptionRefreshTimer.running)
                    return
                subscriptionsPage.pendingInitialSubscriptionLoad = false
                subscriptionsPage.manualRefreshInProgress = false
            }

            function onFreeSubscriptionClaimed() {
                subscriptionsPage.claimFreeInProgress = false
                subscriptionsPage.showClaimFlash(true, Translations.t("free_plan_claimed_title"),
                                                 Translations.t("free_plan_claimed_message"))
            }

            function onFreeSubscriptionClaimUnavailable(remainingSeconds) {
                subscriptionsPage.claimFreeInProgress = false
                subscriptionsPage.showClaimFlash(false,
                    Translations.t("free_plan_claim_unavailable_title"),
                    Number(remainingSeconds) > 0
                        ? subscriptionsPage.formatClaimRemaining(remainingSeconds)
                        : Translations.t("free_plan_claim_unavailable"))
            }

            function onFreeSubscriptionClaimFailed(error) {
                subscriptionsPage.claimFreeInProgress = false
                const key = Translations.errorKey(error)
                if (key === "error_timeout" || key === "error_connection")
                    subscriptionsPage.showClaimFlash(false,
                        Translations.t("error_connection_restart_title"),
                        Translations.t("error_connection_restart_message"))
                else if (key === "error_auth_expired")
                    subscriptionsPage.showClaimFlash(false, Translations.t("error_auth_expired_title"),
                                                     Translations.t("error_auth_expired"))
                else
                    subscriptionsPage.showClaimFlash(false,
                        Translations.t("free_plan_claim_failed_title"),
                        Translations.translateError(error))
            }
        }

        Connections {
            target: service

            function onIsConnectedChanged() {
                subscriptionsPage.updateConnectedSubscriptionSnapshot()
                if (subscriptionsPage.pendingSubscriptionSwitchUrl !== "")
                    Qt.callLater(subscriptionsPage.continuePendingSubscriptionSwitch)
            }

            function onConnectedSubscriptionChanged() {
                subscriptionsPage.updateConnectedSubscriptionSnapshot()
            }

            function onConnectionTransitionChanged() {
                if (service.connectionTransitionActive)
                    subscriptionsPage.closeNodePicker()
                if (subscriptionsPage.pendingSubscriptionSwitchUrl !== "")
                    Qt.callLater(subscriptionsPage.continuePendingSubscriptionSwitch)
            }

            function onConnectionFailed(error) {
                if (!service.connectionCleanupRequired)
                    subscriptionsPage.cancelPendingSubscriptionSwitch()
            }
        }

        Connections {
            target: auth

            function onIsLoggedInChanged() {
                if (auth.isLoggedIn)
                    return
                subscriptionsPage.cancelPendingSubscriptionSwitch()
                subscriptionsPage.clearPendingPrivilegeConnection(false)
                elevationDialog.close()
                subscriptionsPage.closeNodePicker()
                deferredSubscriptionRefreshTimer.stop()
                subscriptionsPage.pendingInitialSubscriptionLoad = false
                subscriptionsPage.manualRefreshInProgress = false
                subscriptionsPage.claimFreeInProgress = false
                // The next account must see its own first failure.
                subscriptionsPage.suppressNextFetchFailure = false
                subscriptionsPage.fetchErrorMessage = ""
                subscriptionsPage.connectedSubscriptionSnapshot = ({})
            }
        }

        ListView {
            id: subscriptionCardsList
            objectName: "subscriptionCardsList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: subscriptionsPage.hasDisplaySubscription
            model: subscriptionsPage.hasDisplaySubscription ? 1 : 0
            clip: true
            spacing: 16
            delegate: planCardComponent
        }

        Flickable {
            id: emptyStateFlickable
            objectName: "emptyStateFlickable"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: !subscriptionsPage.hasDisplaySubscription
            clip: true
            boundsBehavior: Flickable.DragOverBounds
            contentWidth: width
            contentHeight: Math.max(height + 1, emptyStateContent.implicitHeight)

            ColumnLayout {
                id: emptyStateContent
                objectName: "emptyStateContent"
                width: emptyStateFlickable.width
                height: Math.max(emptyStateFlickable.height, implicitHeight)
                spacing: 12

                Rectangle {
                    id: freeTimeButton
                    objectName: "freeTimeButton"

                    readonly property bool hovered: freeTimeButtonHover.hovered
                    readonly property bool down: freeTimeButtonTap.pressed

                    Layout.fillWidth: true
                    Layout.preferredHeight: 56
                    radius: Theme.menuItemRadius
                    border.width: 1
                    border.color: Theme.hairlineColor
                    enabled: subscriptionsPage.active && !subscriptionsPage.claimFreeInProgress
                             && !subscriptionsPage.connectionTransitionInProgress
                    opacity: enabled ? 1.0 : 0.68
                    color: down || hovered ? Theme.activeBackgroundColor : Theme.hoverBackgroundColor

                    Behavior on color { ColorAnimation { duration: 120 } }
                    Behavior on opacity { NumberAnimation { duration: 120 } }

                    HoverHandler {
                        id: freeTimeButtonHover
                        cursorShape: freeTimeButton.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                    }
                    TapHandler {
                        id: freeTimeButtonTap
                        gesturePolicy: TapHandler.ReleaseWithinBounds
                        onTapped: subscriptionsPage.claimFreePlan()
                    }

                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 14
                        anchors.rightMargin: 14
                        spacing: 12

                        AppIcon {
                            Layout.alignment: Qt.AlignVCenter
                            Layout.preferredWidth: 26
                            Layout.preferredHeight: 26
                            source: "qrc:/icons/reward.svg"
                            tint: Theme.accentColor
                        }
                        Text {
                            objectName: "freeTimeButtonText"
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignVCenter
                            textFormat: Text.PlainText
                            wrapMode: Text.WordWrap
                            maximumLineCount: 2
                            elide: Text.ElideRight
                            color: Theme.textColor
                            font.pixelSize: Theme.bodyFontSize
                            font.weight: Theme.emphasisFontWeight
                            text: subscriptionsPage.claimFreeInProgress ? Translations.t("processing")
                                                                        : Translations.t("get_free_time")
                        }
                        AppIcon {
                            Layout.alignment: Qt.AlignVCenter
                            Layout.preferredWidth: 18
                            Layout.preferredHeight: 18
                            visible: !subscriptionsPage.claimFreeInProgress
                            source: "qrc:/icons/chevron-right.svg"
                            tint: Theme.mutedTextColor
                        }
                        BusyIndicator {
                            Layout.alignment: Qt.AlignVCenter
                            Layout.preferredWidth: 18
                            Layout.preferredHeight: 18
                            visible: subscriptionsPage.claimFreeInProgress
                            running: subscriptionsPage.claimFreeInProgress
                        }
                    }
                }

                SubscriptionSummaryCard {
                    id: noPlanSummaryCard
                    objectName: "noPlanSummaryCard"
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignHCenter
                    Layout.minimumHeight: subscriptionsPage.subscriptionSummaryCardMinimumHeight
                    subscriptionData: ({})
                    isLoggedIn: auth.isLoggedIn
                    emptyActionEnabled: true
                    onEmptyActionRequested: subscriptionsPage.handleEmptyStateAction()
                }

                Rectangle {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    color: "transparent"
                    implicitHeight: emptyHeroLayout.implicitHeight
                                    + Math.max(0, subscriptionsPage.summaryToHeroSpacing - 12)

                    ColumnLayout {
                        id: emptyHeroLayout
                        anchors.top: parent.top
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.topMargin: Math.max(0, subscriptionsPage.summaryToHeroSpacing - 12)
                        anchors.leftMargin: 14
                        anchors.rightMargin: 14
                        height: implicitHeight
                        spacing: 14

                        ColumnLayout {
                            Layout.fillWidth: true
                            Layout.fillHeight: false
                            Layout.preferredHeight: implicitHeight
                            Layout.maximumHeight: implicitHeight
                            Layout.alignment: Qt.AlignTop
                            spacing: 12

                            Item {
                                objectName: "emptyHeroPanel"
                                Layout.fillWidth: true
                                Layout.preferredHeight: subscriptionsPage.heroPanelHeight

                                HeroDecoration {
                                    anchors.centerIn: parent
                                    haloColor: Theme.accentColor
                                    haloOpacity: 0.10
                                    softColor: subscriptionsPage.accentSoftColor
                                    shadowColor: subscriptionsPage.accentShadowColor
                                    shadowOpacity: 0.16
                                    coreColor: Theme.accentColor
                                    coreOpacity: 0.09
                                }

                                Item {
                                    anchors.fill: parent
                                    anchors.margins: 8

                                    Item {
                                        id: emptyPowerCluster
                                        objectName: "emptyPowerCluster"
                                        width: 214
                                        height: 214
                                        anchors.centerIn: parent

                                        Rectangle {
                                            id: emptyPowerCorona
                                            objectName: "emptyPowerCorona"
                                            width: 200
                                            height: 200
                                            radius: 100
                                            anchors.centerIn: parent
                                            color: subscriptionsPage.accentSoftColor
                                            opacity: 0.30
                                        }

                                        Rectangle {
                                            id: emptyPowerButton
                                            objectName: "emptyPowerButton"
                                            width: 132
                                            height: 132
                                            radius: 66
                                            anchors.centerIn: parent
                                            color: "transparent"
                                            scale: emptyPowerMouseArea.containsMouse ? 1.08 : 1.0

                                            Behavior on scale {
                                                id: emptyPowerScaleBehavior
                                                NumberAnimation { duration: 140; easing.type: Easing.OutBack }
                                            }

                                            Rectangle {
                                                id: emptyPowerTapRing
                                                objectName: "emptyPowerTapRing"
                                                anchors.fill: parent
                                                radius: 66
                                                color: "transparent"
                                                border.width: 2
                                                border.color: subscriptionsPage.accentSoftColor
                                                opacity: 0.0
                                                scale: 0.86
                                            }
                                            Rectangle {
                                                id: emptyPowerTapFlash
                                                objectName: "emptyPowerTapFlash"
                                                anchors.fill: parent
                                                radius: 66
                                                color: subscriptionsPage.accentSoftColor
                                                opacity: 0.0
                                                scale: 0.78
                                            }
                                            AppIcon {
                                                width: 64
                                                height: 64
                                                anchors.centerIn: parent
                                                source: "qrc:/icons/connect.svg"
                                                tint: "white"
                                            }
                                            MouseArea {
                                                id: emptyPowerMouseArea
                                                objectName: "emptyPowerMouseArea"
                                                anchors.fill: parent
                                                hoverEnabled: true
                                                enabled: !service.isDisconnecting
                                                cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                                                onClicked: {
                                                    emptyPowerPulse.restart()
                                                    subscriptionsPage.handleEmptyStateAction(true)
                                                }
                                            }
                                        }
                                    }

                                    Text {
                                        objectName: "emptyPowerStatusText"
                                        anchors.top: emptyPowerCluster.bottom
                                        anchors.topMargin: 22
                                        anchors.horizontalCenter: parent.horizontalCenter
                                        width: parent.width
                                        textFormat: Text.PlainText
                                        horizontalAlignment: Text.AlignHCenter
                                        wrapMode: Text.WordWrap
                                        color: Theme.textColor
                                        font.pixelSize: 18
                                        font.weight: Theme.emphasisFontWeight
                                        text: service.isDisconnecting ? Translations.t("disconnecting_status")
                                            : service.isConnecting ? Translations.t("connecting_status")
                                            : service.isConnected ? Translations.t("connected_status")
                                            : auth.isLoggedIn ? Translations.t("no_purchased_subscription")
                                            : Translations.t("not_logged_in")
                                    }
                                }
                            }

                            EmptyNodeSelectorButton { id: emptyNodeSelectorButton; page: subscriptionsPage }
                        }

                        SequentialAnimation {
                            id: emptyPowerPulse
                            ParallelAnimation {
                                NumberAnimation { target: emptyPowerTapRing; property: "opacity"; from: 0.95; to: 0.0; duration: 620; easing.type: Easing.OutCubic }
                                NumberAnimation { target: emptyPowerTapRing; property: "scale"; from: 0.78; to: 1.42; duration: 620; easing.type: Easing.OutCubic }
                                SequentialAnimation {
                                    NumberAnimation { target: emptyPowerButton; property: "scale"; to: 0.92; duration: 90; easing.type: Easing.OutCubic }
                                    NumberAnimation { target: emptyPowerButton; property: "scale"; to: emptyPowerMouseArea.containsMouse ? 1.08 : 1.0; duration: 260; easing.type: Easing.OutBack }
                                }
                                SequentialAnimation {
                                    ParallelAnimation {
                                        NumberAnimation { target: emptyPowerTapFlash; property: "opacity"; from: 0.0; to: 0.52; duration: 80; easing.type: Easing.OutCubic }
                                        NumberAnimation { target: emptyPowerTapFlash; property: "scale"; from: 0.78; to: 1.04; duration: 120; easing.type: Easing.OutCubic }
                                    }
                                    ParallelAnimation {
                                        NumberAnimation { target: emptyPowerTapFlash; property: "opacity"; to: 0.0; duration: 420; easing.type: Easing.OutCubic }
                                        NumberAnimation { target: emptyPowerTapFlash; property: "scale"; to: 1.22; duration: 420; easing.type: Easing.OutCubic }
                                    }
                                }
                            }
                            ScriptAction {
                                script: {
                                    emptyPowerTapRing.opacity = 0.0
                                    emptyPowerTapRing.scale = 0.86
                                    emptyPowerTapFlash.opacity = 0.0
                                    emptyPowerTapFlash.scale = 0.78
                                    // Back to the hover rule itself, not a fixed value, so hover
                                    // keeps scaling the button after the pulse.
                                    emptyPowerScaleBehavior.enabled = false
                                    emptyPowerButton.scale = Qt.binding(function () {
                                        return emptyPowerMouseArea.containsMouse ? 1.08 : 1.0
                                    })
                                    emptyPowerScaleBehavior.enabled = true
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    Component {
        id: planCardComponent

        Rectangle {
            id: subscriptionCard
            objectName: "subscriptionCard"

            readonly property int subscriptionIndex: {
                subscriptionsPage.subscriptionDataRevision
                return subscriptionsPage.displaySubscriptionIndex()
            }
            property var subData: {
                subscriptionsPage.subscriptionDataRevision
                service.isConnected
                service.connectedSubscription
                subscriptionsPage.connectedSubscriptionSnapshot
                return subscriptionsPage.displaySubscriptionData()
            }
            property bool isActiveSubscription: service.isConnected
                && subscriptionsPage.subscriptionMatchesConnected(
                       subscriptionsPage.recordText(subData, "url"),
                       subscriptionsPage.recordText(subData, "id_string"))
            readonly property bool connectInProgress: service.isConnecting
            readonly property bool disconnectInProgress: service.isDisconnecting
            property bool reconnectInProgress: false
            readonly property bool displayedConnected: connectInProgress ? false
                                                     : reconnectInProgress ? false
                                                     : isActiveSubscription
            readonly property string statusText: disconnectInProgress
                ? Translations.t("disconnecting_status")
                : (connectInProgress || reconnectInProgress)
                  ? Translations.t("connecting_status")
                  : displayedConnected
                    ? Translations.t("connected_status_with_route").arg(
                          subscriptionsPage.connectedRouteLabel(
                              subscriptionsPage.recordText(subData, "tier"), service.selectedProxy))
                    : Translations.t("tap_connect")
            readonly property color softColor: displayedConnected ? subscriptionsPage.successSoftColor
                                                                  : subscriptionsPage.accentSoftColor
            // The card's route, as its route entry resolves it (one rule for both).
            readonly property alias selectionMemoryRevision: nodeSelectorButton.selectionMemoryRevision
            readonly property alias isAutoSelected: nodeSelectorButton.isAutoSelected
            readonly property alias selectedCluster: nodeSelectorButton.selectedCluster
            readonly property alias nodeSummary: nodeSelectorButton.nodeSummary

            width: ListView.view ? ListView.view.width : 0
            height: Math.max(ListView.view ? ListView.view.height : 0, cardLayout.implicitHeight + 28)
            color: "transparent"

            ColumnLayout {
                id: cardLayout
                anchors.fill: parent
                anchors.margins: 12
                spacing: 12

                SubscriptionSummaryCard {
                    id: subscriptionSummaryCard
                    objectName: "subscriptionSummaryCard"
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignHCenter
                    Layout.leftMargin: -12
                    Layout.rightMargin: -12
                    Layout.topMargin: 4
                    Layout.minimumHeight: subscriptionsPage.subscriptionSummaryCardMinimumHeight
                    subscriptionData: subscriptionCard.subData
                    isLoggedIn: auth.isLoggedIn
                    onResetTrafficRequested: {
                        if (!subscriptionsPage.connectionTransitionInProgress)
                            subscriptionsPage.openStoreRequested()
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.fillHeight: false
                    Layout.preferredHeight: implicitHeight
                    Layout.maximumHeight: implicitHeight
                    Layout.alignment: Qt.AlignTop
                    Layout.topMargin: Math.max(0, subscriptionsPage.summaryToHeroSpacing - 12)
                    spacing: 12

                    Item {
                        objectName: "heroPanel"
                        Layout.fillWidth: true
                        Layout.preferredHeight: subscriptionsPage.heroPanelHeight

                        HeroDecoration {
                            anchors.centerIn: parent
                            haloColor: subscriptionCard.displayedConnected ? Theme.successColor : Theme.accentColor
                            haloOpacity: subscriptionCard.displayedConnected ? 0.14 : 0.10
                            softColor: subscriptionCard.displayedConnected ? subscriptionsPage.successSoftColor
                                                                           : subscriptionsPage.accentSoftColor
                            shadowColor: subscriptionCard.displayedConnected ? subscriptionsPage.successShadowColor
                                                                             : subscriptionsPage.accentShadowColor
                            shadowOpacity: subscriptionCard.displayedConnected ? 0.18 : 0.16
                            coreColor: subscriptionCard.displayedConnected ? Theme.successColor : Theme.accentColor
                            coreOpacity: subscriptionCard.displayedConnected ? 0.12 : 0.09
                        }

                        Item {
                            anchors.fill: parent
                            anchors.margins: 8

                            Item {
                                id: powerHeroContent
                                anchors.fill: parent

                                Item {
                                    id: powerCluster
                                    objectName: "powerCluster"
                                    width: 214
                                    height: 214
                                    anchors.centerIn: parent
                                    rotation: 0

                                    Rectangle {
                                        id: powerCorona
                                        objectName: "powerCorona"
                                        width: 200
                                        height: 200
                                        radius: 100
                                        anchors.centerIn: parent
                                        color: subscriptionCard.softColor
                                        opacity: 0.30
                                    }

                                    Shape {
                                        id: powerProgressRing
                                        objectName: "powerProgressRing"

                                        property real sweepDeg: 0

                                        width: 214
                                        height: 214
                                        anchors.centerIn: parent
                                        antialiasing: true
                                        layer.enabled: true
                                        layer.samples: 4
                                        visible: subscriptionCard.connectInProgress
                                                 || subscriptionCard.disconnectInProgress
                                                 || subscriptionCard.reconnectInProgress
                                                 || sweepDeg > 0

                                        ShapePath {
                                            strokeColor: Theme.successColor
                                            strokeWidth: 4
                                            fillColor: "transparent"
                                            capStyle: ShapePath.RoundCap
                                            joinStyle: ShapePath.RoundJoin

                                            PathAngleArc {
                                                id: powerProgressArc
                                                centerX: 107
                                                centerY: 107
                                                radiusX: 102
                                                radiusY: 102
                                                startAngle: -90
                                                sweepAngle: powerProgressRing.sweepDeg
                                            }
                                        }
                                    }

                                    Rectangle {
                                        id: powerButton
                                        objectName: "powerButton"
                                        width: 132
                                        height: 132
                                        radius: 66
                                        anchors.centerIn: parent
                                        color: "transparent"
                                        scale: powerMouseArea.containsMouse ? 1.08 : 1.0

                                        Behavior on scale {
                                            id: powerScaleBehavior
                                            NumberAnimation { duration: 140; easing.type: Easing.OutBack }
                                        }

                                        Rectangle {
                                            id: powerTapRing
                                            objectName: "powerTapRing"
                                            anchors.fill: parent
                                            radius: 66
                                            color: "transparent"
                                            border.width: 2
                                            border.color: subscriptionCard.softColor
                                            opacity: 0.0
                                            scale: 0.86
                                        }
                                        Rectangle {
                                            id: powerTapFlash
                                            objectName: "powerTapFlash"
                                            anchors.fill: parent
                                            radius: 66
                                            color: subscriptionCard.softColor
                                            opacity: 0.0
                                            scale: 0.78
                                        }
                                        AppIcon {
                                            width: 64
                                            height: 64
                                            anchors.centerIn: parent
                                            source: "qrc:/icons/connect.svg"
                                            tint: "white"
                                        }
                                        MouseArea {
                                            id: powerMouseArea
                                            objectName: "powerMouseArea"
                                            anchors.fill: parent
                                            hoverEnabled: true
                                            cursorShape: subscriptionCard.disconnectInProgress
                                                         || subscriptionCard.reconnectInProgress
                                                         ? Qt.ArrowCursor : Qt.PointingHandCursor
                                            onClicked: {
                                                if (!auth.isLoggedIn) {
                                                    subscriptionsPage.loginRequested()
                                                    return
                                                }
                                                if (subscriptionCard.disconnectInProgress
                                                        || subscriptionCard.reconnectInProgress)
                                                    return
                                                if (subscriptionCard.connectInProgress) {
                                                    powerPulse.restart()
                                                    service.forceDisconnect("user_cancel_start")
                                                    return
                                                }
                                                if (subscriptionCard.isActiveSubscription) {
                                                    powerPulse.restart()
                                                    service.ToggleConnection()
                                                    return
                                                }
                                                if (subscriptionCard.subData
                                                        && subscriptionCard.subData.has_remaining_traffic === false) {
                                                    subscriptionsPage.showNoRemainingTraffic()
                                                    return
                                                }
                                                const index = subscriptionCard.subscriptionIndex
                                                if (!subscribeHandler.hasAvailableRouteForSubscription(index)) {
                                                    subscriptionsPage.showNoAvailableRoute()
                                                    return
                                                }
                                                const url = subscriptionsPage.recordText(
                                                              subscribeHandler.getSubscription(index), "url")
                                                if (url === "") {
                                                    subscriptionsPage.showNoAvailableRoute()
                                                    return
                                                }
                                                powerPulse.restart()
                                                subscriptionsPage.startOrQueueSubscriptionConnection(url)
                                            }
                                        }
                                    }
                                }

                                Column {
                                    anchors.top: powerCluster.bottom
                                    anchors.topMargin: 18
                                    anchors.horizontalCenter: parent.horizontalCenter
                                    width: powerHeroContent.width
                                    spacing: 8

                                    Text {
                                        objectName: "powerStatusText"
                                        width: parent.width
                                        textFormat: Text.PlainText
                                        horizontalAlignment: Text.AlignHCenter
                                        elide: Text.ElideRight
                                        maximumLineCount: 1
                                        color: Theme.textColor
                                        font.pixelSize: 18
                                        font.weight: Theme.emphasisFontWeight
                                        text: subscriptionCard.statusText
                                    }
                                }
                            }
                        }
                    }

                    SequentialAnimation {
                        id: powerProgressAnim
                        loops: Animation.Infinite
                        running: subscriptionCard.connectInProgress || subscriptionCard.disconnectInProgress
                        onStopped: {
                            if (!reconnectFlashAnim.running)
                                powerProgressRing.sweepDeg = 0
                        }
                        ScriptAction { script: powerProgressRing.sweepDeg = 0 }
                        NumberAnimation { target: powerProgressRing; property: "sweepDeg"; from: 0; to: 360; duration: 1500; easing.type: Easing.InOutCubic }
                        PauseAnimation { duration: 200 }
                    }

                    SequentialAnimation {
                        id: powerPulse
                        ParallelAnimation {
                            NumberAnimation { target: powerTapRing; property: "opacity"; from: 0.95; to: 0.0; duration: 620; easing.type: Easing.OutCubic }
                            NumberAnimation { target: powerTapRing; property: "scale"; from: 0.78; to: 1.42; duration: 620; easing.type: Easing.OutCubic }
                            SequentialAnimation {
                                NumberAnimation { target: powerButton; property: "scale"; to: 0.92; duration: 90; easing.type: Easing.OutCubic }
                                NumberAnimation { target: powerButton; property: "scale"; to: powerMouseArea.containsMouse ? 1.08 : 1.0; duration: 260; easing.type: Easing.OutBack }
                            }
                            SequentialAnimation {
                                ParallelAnimation {
                                    NumberAnimation { target: powerTapFlash; property: "opacity"; from: 0.0; to: 0.52; duration: 80; easing.type: Easing.OutCubic }
                                    NumberAnimation { target: powerTapFlash; property: "scale"; from: 0.78; to: 1.04; duration: 120; easing.type: Easing.OutCubic }
                                }
                                ParallelAnimation {
                                    NumberAnimation { target: powerTapFlash; property: "opacity"; to: 0.0; duration: 420; easing.type: Easing.OutCubic }
                                    NumberAnimation { target: powerTapFlash; property: "scale"; to: 1.22; duration: 420; easing.type: Easing.OutCubic }
                                }
                            }
                        }
                        ScriptAction {
                            script: {
                                powerTapRing.opacity = 0.0
                                powerTapRing.scale = 0.86
                                powerTapFlash.opacity = 0.0
                                powerTapFlash.scale = 0.78
                                // Back to the hover rule itself, not a fixed value, so hover keeps
                                // scaling the button after the pulse.
                                powerScaleBehavior.enabled = false
                                powerButton.scale = Qt.binding(function () {
                                    return powerMouseArea.containsMouse ? 1.08 : 1.0
                                })
                                powerScaleBehavior.enabled = true
                            }
                        }
                    }

                    SequentialAnimation {
                        id: reconnectFlashAnim
                        ScriptAction {
                            script: {
                                subscriptionCard.reconnectInProgress = true
                                powerProgressRing.sweepDeg = 0
                            }
                        }
                        NumberAnimation { target: powerProgressRing; property: "sweepDeg"; from: 0; to: 360; duration: 1500; easing.type: Easing.InOutCubic }
                        ScriptAction { script: subscriptionCard.reconnectInProgress = false }
                        NumberAnimation { target: powerProgressRing; property: "sweepDeg"; to: 0; duration: 180; easing.type: Easing.OutCubic }
                    }

                    Connections {
                        target: subscriptionsPage
                        function onReconnectFlashRequested(idx) {
                            if (idx === subscriptionCard.subscriptionIndex)
                                reconnectFlashAnim.restart()
                        }
                    }

                    Connections {
                        target: service
                        function onConnectionTransitionChanged() {
                            if (service.connectionTransitionActive && reconnectFlashAnim.running) {
                                reconnectFlashAnim.stop()
                                subscriptionCard.reconnectInProgress = false
                            }
                        }
                    }
                }

                NodeSelectorButton { id: nodeSelectorButton; page: subscriptionsPage; card: subscriptionCard }

                Item {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.preferredHeight: 3
                }
            }
        }
    }

    FlashMessage {
        id: claimFlash
        objectName: "claimFlash"
        anchors.horizontalCenter: parent.horizontalCenter
        z: 80
    }

    // The route picker page, over the whole connect page.
    Item {
        id: nodePickerPage
        objectName: "nodePickerPage"
        y: 0
        width: subscriptionsPage.width
        height: subscriptionsPage.height
        z: 30
        opacity: subscriptionsPage.nodePickerOpen ? 1.0 : 0.0
        x: subscriptionsPage.nodePickerOpen ? 0 : subscriptionsPage.width * 0.08
        visible: subscriptionsPage.nodePickerOpen || opacity > 0.0
        enabled: subscriptionsPage.nodePickerOpen

        Behavior on opacity {
            NumberAnimation { duration: 180; easing.type: Easing.OutCubic }
        }
        Behavior on x {
            NumberAnimation { duration: 220; easing.type: Easing.OutCubic }
        }

        Rectangle {
            anchors.fill: parent
            color: Theme.contentBackgroundColor

            // The page is opaque to input as well: nothing of the connect page beneath may be
            // clicked, hovered or scrolled through its empty parts.
            MouseArea {
                anchors.fill: parent
                acceptedButtons: Qt.AllButtons
                hoverEnabled: true
                onWheel: function (wheel) { wheel.accepted = true }
            }
        }

        ColumnLayout {
            anchors.fill: parent
            anchors.topMargin: 24
            anchors.bottomMargin: 24
            spacing: 16

            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 4
                spacing: 12

                Button {
                    id: nodePickerBackButton
                    objectName: "nodePickerBackButton"
                    implicitWidth: 46
                    implicitHeight: 46
                    flat: true
                    padding: 0
                    hoverEnabled: true
                    background: Rectangle {
                        radius: Theme.menuItemRadius
                        color: nodePickerBackButton.pressed || nodePickerBackButton.hovered
                               ? Theme.hoverBackgroundColor : "transparent"
                    }
                    contentItem: Item {
                        AppIcon {
                            anchors.centerIn: parent
                            width: 22
                            height: 22
                            source: "qrc:/icons/arrow-left.svg"
                            tint: Theme.iconColor
                        }
                    }
                    HoverHandler {
                        cursorShape: Qt.PointingHandCursor
                    }
                    onClicked: subscriptionsPage.closeNodePicker()
                }

                Text {
                    objectName: "nodePickerTitle"
                    Layout.fillWidth: true
                    text: Translations.t("choose_country")
                    textFormat: Text.PlainText
                    color: Theme.textColor
                    font.pixelSize: 28
                    font.weight: Theme.emphasisFontWeight
                    elide: Text.ElideRight
                }
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 1
                color: Theme.dividerColor
            }

            Rectangle {
                id: autoRouteRow
                objectName: "autoRouteRow"

                readonly property bool isActive: service.isConnected && service.autoRoute
                        && subscriptionsPage.subscriptionMatchesConnected(
                            subscriptionsPage.nodePickerSubscriptionUrl,
                            subscriptionsPage.nodePickerSubscriptionId)

                Layout.fillWidth: true
                Layout.minimumHeight: Theme.menuItemHeight
                Layout.preferredHeight: Theme.menuItemHeight
                radius: Theme.menuItemRadius
                enabled: !subscriptionsPage.connectionTransitionInProgress
                opacity: enabled ? 1.0 : 0.55
                color: isActive ? Theme.activeBackgroundColor
                     : autoRouteMouseArea.containsMouse ? Theme.hoverBackgroundColor : "transparent"

                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 14
                    anchors.rightMargin: 14
                    spacing: 14

                    AppIcon {
                        implicitWidth: 22
                        implicitHeight: 22
                        Layout.alignment: Qt.AlignVCenter
                        source: "qrc:/icons/shuffle.svg"
                        tint: Theme.accentColor
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignVCenter
                        spacing: 2

                        Text {
                            objectName: "autoRouteTitle"
                            Layout.fillWidth: true
                            text: subscriptionsPage.nodePickerFreeTier
                                  ? Translations.t("auto_free_route") : Translations.t("auto_route")
                            textFormat: Text.PlainText
                            color: autoRouteRow.isActive ? Theme.accentColor : Theme.textColor
                            font.pixelSize: 15
                            font.weight: Theme.emphasisFontWeight
                            elide: Text.ElideRight
                        }
                        Text {
                            Layout.fillWidth: true
                            text: Translations.t("auto_route_subtitle")
                            textFormat: Text.PlainText
                            color: Theme.mutedTextColor
                            font.pixelSize: Theme.metaFontSize
                            elide: Text.ElideRight
                        }
                    }
                    AppIcon {
                        objectName: "autoRouteCheck"
                        implicitWidth: 18
                        implicitHeight: 18
                        Layout.alignment: Qt.AlignVCenter
                        source: "qrc:/icons/check.svg"
                        tint: Theme.accentColor
                        visible: autoRouteRow.isActive
                    }
                    AppIcon {
                        objectName: "autoRouteChevron"
                        implicitWidth: 16
                        implicitHeight: 16
                        Layout.alignment: Qt.AlignVCenter
                        source: "qrc:/icons/chevron-right.svg"
                        tint: Theme.mutedTextColor
                        visible: !autoRouteRow.isActive
                    }
                }

                MouseArea {
                    id: autoRouteMouseArea
                    objectName: "autoRouteMouseArea"
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: autoRouteRow.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                    onClicked: {
                        const page = subscriptionsPage
                        if (service.isConnected && !page.subscriptionMatchesConnected(
                                    page.nodePickerSubscriptionUrl, page.nodePickerSubscriptionId)) {
                            page.showMessage(Translations.t("different_subscription"),
                                             Translations.t("different_subscription_msg"))
                            return
                        }
                        if (autoRouteRow.isActive) {
                            page.closeNodePicker()
                            return
                        }
                        const sub = subscribeHandler.getSubscription(page.nodePickerSubscriptionIndex)
                        if (sub.has_remaining_traffic === false) {
                            page.showNoRemainingTraffic()
                            page.closeNodePicker()
                            return
                        }
                        const tag = page.nodePickerUsesLiveProxySnapshot()
                                ? subscribeHandler.randomAvailableTagForSubscription(
                                      page.nodePickerSubscriptionIndex, service.proxyTags)
                                : subscribeHandler.randomTagForSubscription(
                                      page.nodePickerSubscriptionIndex)
                        if (!tag) {
                            page.showNoAvailableRoute()
                            page.closeNodePicker()
                            return
                        }
                        if (service.isConnected)
                            page.switchConnectedRoute(tag, true)
                        else
                            page.startNodePickerSelection(tag, true)
                    }
                }
            }

            Item {
                id: routeGroupTabsBar
                objectName: "routeGroupTabsBar"

                readonly property bool hasOverflow: routeGroupTabsRow.implicitWidth > width + 1
                readonly property int scrollButtonWidth: 44

                Layout.fillWidth: true
                Layout.preferredHeight: 44
                visible: subscriptionsPage.nodePickerGroups.length > 0

                Flickable {
                    id: routeGroupTabsScroll
                    objectName: "routeGroupTabs"
                    anchors.fill: parent
                    anchors.leftMargin: routeGroupTabsBar.hasOverflow
                                        ? routeGroupTabsBar.scrollButtonWidth + 6 : 0
                    anchors.rightMargin: routeGroupTabsBar.hasOverflow
                                         ? routeGroupTabsBar.scrollButtonWidth + 6 : 0
                    clip: true
                    contentWidth: routeGroupTabsRow.implicitWidth
                    contentHeight: height
                    flickableDirection: Flickable.HorizontalFlick
                    boundsBehavior: Flickable.DragOverBounds
                    ScrollBar.horizontal: ScrollBar { policy: ScrollBar.AlwaysOff }
                    onWidthChanged: Qt.callLater(subscriptionsPage.ensureNodePickerGroupVisible)

                    WheelHandler {
                        objectName: "routeGroupTabsWheel"
                        target: null
                        enabled: routeGroupTabsScroll.contentWidth > routeGroupTabsScroll.width
                        onWheel: function (event) {
                            const flick = routeGroupTabsScroll
                            let delta = 0
                            if (event.pixelDelta.x !== 0)
                                delta = event.pixelDelta.x
                            else if (event.pixelDelta.y !== 0)
                                delta = event.pixelDelta.y
                            else if (event.angleDelta.x !== 0)
                                delta = event.angleDelta.x / 2
                            else if (event.angleDelta.y !== 0)
                                delta = event.angleDelta.y / 2
                            const maxX = Math.max(0, flick.contentWidth - flick.width)
                            flick.contentX = Math.min(Math.max(flick.contentX - delta, 0), maxX)
                            event.accepted = true
                        }
                    }

                    Row {
                        id: routeGroupTabsRow
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 8
                        onImplicitWidthChanged: Qt.callLater(subscriptionsPage.ensureNodePickerGroupVisible)

                        Repeater {
                            id: routeGroupTabs
                            model: subscriptionsPage.nodePickerGroups
                            onCountChanged: Qt.callLater(subscriptionsPage.ensureNodePickerGroupVisible)

                            delegate: Button {
                                id: routeGroupTab
                                objectName: "routeGroupTab-" + modelData.section

                                required property var modelData
                                readonly property bool selected:
                                    modelData.section === subscriptionsPage.nodePickerGroup
                                readonly property bool accentedGroup: modelData.section !== "standard"
                                readonly property var presentation:
                                    subscriptionsPage.routeGroupPresentation(modelData)

                                implicitWidth: routeGroupTabContent.implicitWidth + 32
                                height: 42
                                leftPadding: 16
                                rightPadding: 16
                                hoverEnabled: true

                                HoverHandler {
                                    cursorShape: routeGroupTab.enabled ? Qt.PointingHandCursor
                                                                       : Qt.ArrowCursor
                                }
                                background: Rectangle {
                                    radius: Theme.menuItemRadius
                                    color: routeGroupTab.selected ? Theme.activeBackgroundColor
                                         : routeGroupTab.down || routeGroupTab.hovered
                                           ? Theme.hoverBackgroundColor : "transparent"
                                }
                                contentItem: RowLayout {
                                    id: routeGroupTabContent
                                    spacing: 8

                                    AppIcon {
                                        implicitWidth: 18
                                        implicitHeight: 18
                                        Layout.alignment: Qt.AlignVCenter
                                        visible: !routeGroupTab.presentation.emoji
                                        source: routeGroupTab.modelData.section === "vip"
                                                ? "qrc:/icons/crown.svg"
                                                : routeGroupTab.modelData.section === "group:res"
                                                  ? "qrc:/icons/home.svg" : "qrc:/icons/globe.svg"
                                        tint: Theme.presentationColor(
                                                  routeGroupTab.presentation,
                                                  routeGroupTab.accentedGroup ? Theme.accentColor
                                                                              : Theme.mutedTextColor)
                                    }
                                    EmojiIcon {
                                        objectName: "routeGroupTabEmoji"
                                        Layout.preferredWidth: 22
                                        Layout.preferredHeight: 22
                                        Layout.alignment: Qt.AlignVCenter
                                        visible: !!routeGroupTab.presentation.emoji
                                        text: routeGroupTab.presentation.emoji || ""
                                        color: Theme.textColor
                                        font.pixelSize: 18
                                    }
                                    Text {
                                        objectName: "routeGroupTabLabel"
                                        Layout.alignment: Qt.AlignVCenter
                                        text: subscriptionsPage.routeGroupLabel(routeGroupTab.modelData)
                                        textFormat: Text.PlainText
                                        color: Theme.presentationColor(
                                                   routeGroupTab.presentation,
                                                   routeGroupTab.accentedGroup ? Theme.accentColor
                                                                               : Theme.textColor)
                                        font.pixelSize: 15
                                        font.weight: Theme.emphasisFontWeight
                                        verticalAlignment: Text.AlignVCenter
                                    }
                                }

                                onClicked: subscriptionsPage.nodePickerGroup = modelData.section
                                // Only keyboard focus scrolls: a press's focus arrives before the
                                // Flickable decides on a drag and must not move its origin.
                                onVisualFocusChanged: {
                                    if (!visualFocus)
                                        return
                                    const flick = routeGroupTabsScroll
                                    const maxX = Math.max(0, flick.contentWidth - flick.width)
                                    const target = x - Math.max(0, flick.width - width) / 2
                                    flick.contentX = Math.min(Math.max(target, 0), maxX)
                                }
                            }
                        }
                    }
                }

                Repeater {
                    model: 2

                    delegate: Button {
                        id: groupScrollButton

                        required property int index
                        readonly property bool forward: index === 1

                        objectName: forward ? "routeGroupsNext" : "routeGroupsPrevious"
                        x: forward ? routeGroupTabsBar.width - width : 0
                        anchors.verticalCenter: parent.verticalCenter
                        width: routeGroupTabsBar.scrollButtonWidth
                        height: 42
                        padding: 0
                        flat: true
                        visible: routeGroupTabsBar.hasOverflow
                        enabled: forward
                                 ? routeGroupTabsScroll.contentX
                                   < routeGroupTabsScroll.contentWidth - routeGroupTabsScroll.width - 1
                                 : routeGroupTabsScroll.contentX > 1
                        hoverEnabled: enabled
                        focusPolicy: Qt.TabFocus

                        HoverHandler {
                            cursorShape: groupScrollButton.enabled ? Qt.PointingHandCursor
                                                                   : Qt.ArrowCursor
                        }
                        background: Rectangle {
                            radius: Theme.menuItemRadius
                            color: groupScrollButton.enabled
                                   && (groupScrollButton.pressed || groupScrollButton.hovered
                                       || groupScrollButton.visualFocus)
                                   ? Theme.hoverBackgroundColor : "transparent"
                        }
                        contentItem: Item {
                            AppIcon {
                                anchors.centerIn: parent
                                width: 16
                                height: 16
                                source: "qrc:/icons/chevron-right.svg"
                                rotation: groupScrollButton.forward ? 0 : 180
                                tint: groupScrollButton.enabled ? Theme.accentColor
                                                                : Theme.iconDisabledColor
                            }
                        }
                        onClicked: {
                            const flick = routeGroupTabsScroll
                            flick.cancelFlick()
                            const distance = Math.max(80, 0.75 * flick.width)
                            const maxX = Math.max(0, flick.contentWidth - flick.width)
                            const target = flick.contentX + (forward ? distance : -distance)
                            flick.contentX = Math.min(Math.max(target, 0), maxX)
                        }
                    }
                }
            }

            ListView {
                id: nodePickerList
                objectName: "routeCountryList"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                spacing: 4
                model: subscriptionsPage.nodePickerVisibleNodes
                boundsBehavior: Flickable.DragOverBounds

                delegate: Rectangle {
                    id: nodePickerRow

                    required property var modelData

                    readonly property bool pickerSubscriptionActive: service.isConnected
                            && subscriptionsPage.subscriptionMatchesConnected(
                                subscriptionsPage.nodePickerSubscriptionUrl,
                                subscriptionsPage.nodePickerSubscriptionId)
                    readonly property string activeCluster: pickerSubscriptionActive
                            ? (subscribeHandler.routeGroupForTag(service.selectedProxy).clusterKey || "")
                            : ""
                    readonly property string nodeFlagIcon:
                        subscribeHandler.clusterFlagIconPath(modelData.name)
                    readonly property bool hasNodeFlag: nodeFlagIcon !== ""
                    readonly property bool routeEnabled: modelData.enabled !== false
                    readonly property bool isActiveNode: pickerSubscriptionActive
                            && !service.autoRoute && activeCluster === modelData.name

                    objectName: "nodePickerRow-" + modelData.name
                    width: nodePickerList.width
                    height: Theme.menuItemHeight
                    radius: Theme.menuItemRadius
                    enabled: !subscriptionsPage.connectionTransitionInProgress
                    opacity: enabled ? 1.0 : 0.55
                    color: isActiveNode ? Theme.activeBackgroundColor
                         : nodePickerMouseArea.containsMouse ? Theme.hoverBackgroundColor
                                                             : "transparent"

                    RowLayout {
                        objectName: "nodePickerRowContent"
                        anchors.fill: parent
                        anchors.leftMargin: 14
                        anchors.rightMargin: 14
                        spacing: 14
                        opacity: nodePickerRow.routeEnabled ? 1.0 : 0.46

                        Item {
                            implicitWidth: 22
                            implicitHeight: 22
                            Layout.alignment: Qt.AlignVCenter

                            AppIcon {
                                objectName: "nodePickerGlobe"
                                anchors.fill: parent
                                visible: !nodePickerRow.hasNodeFlag
                                source: "qrc:/icons/globe.svg"
                                tint: !nodePickerRow.routeEnabled ? Theme.iconDisabledColor
                                    : nodePickerRow.isActiveNode ? Theme.accentColor
                                                                 : Theme.iconColor
                            }
                            Image {
                                id: nodePickerFlagImage
                                objectName: "nodePickerFlagImage"
                                anchors.centerIn: parent
                                width: 22
                                height: 16
                                visible: nodePickerRow.hasNodeFlag
                                source: nodePickerRow.nodeFlagIcon
                                fillMode: Image.PreserveAspectFit
                                sourceSize.width: 88
                                sourceSize.height: 66
                                smooth: true
                            }
                            Rectangle {
                                anchors.fill: nodePickerFlagImage
                                visible: nodePickerFlagImage.visible
                                color: "transparent"
                                border.width: 1
                                border.color: Theme.hairlineColor
                            }
                        }
                        Text {
                            objectName: "nodePickerName"
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignVCenter
                            text: subscribeHandler.clusterDisplayName(nodePickerRow.modelData.name,
                                                                      Translations.currentLanguage)
                                  || Translations.t("node")
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            font.pixelSize: 15
                            font.weight: nodePickerRow.isActiveNode ? Theme.emphasisFontWeight
                                                                    : Theme.bodyFontWeight
                            color: !nodePickerRow.routeEnabled ? Theme.subtleTextColor
                                 : nodePickerRow.isActiveNode ? Theme.accentColor : Theme.textColor
                            verticalAlignment: Text.AlignVCenter
                        }
                        AppIcon {
                            objectName: "nodePickerCheck"
                            implicitWidth: 18
                            implicitHeight: 18
                            Layout.alignment: Qt.AlignVCenter
                            visible: nodePickerRow.isActiveNode
                            source: "qrc:/icons/check.svg"
                            tint: Theme.accentColor
                        }
                        AppIcon {
                            objectName: "nodePickerTrailing"
                            implicitWidth: 16
                            implicitHeight: 16
                            Layout.alignment: Qt.AlignVCenter
                            visible: !nodePickerRow.isActiveNode
                            source: nodePickerRow.routeEnabled ? "qrc:/icons/chevron-right.svg"
                                                               : "qrc:/icons/lock.svg"
                            tint: nodePickerRow.routeEnabled ? Theme.mutedTextColor
                                                             : Theme.iconDisabledColor
                        }
                    }

                    MouseArea {
                        id: nodePickerMouseArea
                        objectName: "nodePickerMouseArea"
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: nodePickerRow.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                        onClicked: {
                            const page = subscriptionsPage
                            if (!nodePickerRow.routeEnabled) {
                                page.showVipUpgradePrompt()
                                return
                            }
                            if (service.isConnected && !page.subscriptionMatchesConnected(
                                        page.nodePickerSubscriptionUrl, page.nodePickerSubscriptionId)) {
                                page.showMessage(Translations.t("different_subscription"),
                                                 Translations.t("different_subscription_msg"))
                                return
                            }
                            if (nodePickerRow.isActiveNode) {
                                page.closeNodePicker()
                                return
                            }
                            const sub = subscribeHandler.getSubscription(page.nodePickerSubscriptionIndex)
                            if (sub.has_remaining_traffic === false) {
                                page.showNoRemainingTraffic()
                                page.closeNodePicker()
                                return
                            }
                            const name = nodePickerRow.modelData.name
                            const tag = page.nodePickerUsesLiveProxySnapshot()
                                    ? subscribeHandler.randomAvailableTagForCluster(
                                          page.nodePickerSubscriptionIndex, name, service.proxyTags)
                                    : subscribeHandler.randomTagForCluster(
                                          page.nodePickerSubscriptionIndex, name)
                            if (!tag) {
                                page.showNoAvailableRoute()
                                page.closeNodePicker()
                                return
                            }
                            if (service.isConnected)
                                page.switchConnectedRoute(tag, false)
                            else
                                page.startNodePickerSelection(tag, false)
                        }
                    }
                }
            }
        }

        // Swallows every press on the picker while a live route switch waits for the core, so a
        // second choice cannot start a second request inside the first.
        MouseArea {
            objectName: "routeSwitchInputShield"
            anchors.fill: parent
            z: 100
            visible: subscriptionsPage.routeSwitchInProgress
            enabled: subscriptionsPage.routeSwitchInProgress
            acceptedButtons: Qt.AllButtons
            preventStealing: true
        }
    }

    PullToRefresh {
        id: pullToRefresh
        objectName: "pullToRefresh"
        anchors.fill: parent
        z: 70
        targetFlickable: subscriptionsPage.hasDisplaySubscription ? subscriptionCardsList
                                                                  : emptyStateFlickable
        enabled: subscriptionsPage.active && auth.isLoggedIn && !subscriptionsPage.nodePickerOpen
                 && !subscriptionsPage.claimFreeInProgress
                 && !subscriptionsPage.connectionTransitionInProgress
                 && !subscriptionsPage.showingSubscriptionLoadingState
        refreshing: subscriptionsPage.manualRefreshInProgress && subscribeHandler.isLoading
        onRefreshRequested: subscriptionsPage.manualRefreshSubscriptions()
    }

    Timer {
        id: deferredSubscriptionRefreshTimer
        objectName: "deferredSubscriptionRefreshTimer"
        interval: 280
        repeat: false
        onTriggered: {
            if (subscriptionsPage.active)
                subscriptionsPage.performSubscriptionRefresh()
            else
                subscriptionsPage.pendingInitialSubscriptionLoad = false
        }
    }

    PageLoadingOverlay {
        id: pageLoadingOverlay
        objectName: "pageLoadingOverlay"
        active: subscriptionsPage.showingSubscriptionLoadingState
    }

    // Route picker
    property bool nodePickerOpen: false
    property bool routeSwitchInProgress: false
    property int nodePickerSubscriptionIndex: -1
    property string nodePickerSubscriptionUrl: ""
    property string nodePickerSubscriptionId: ""
    property string nodePickerSubscriptionTier: ""
    property var nodePickerNodes: []
    property string nodePickerGroup: ""
    readonly property bool nodePickerFreeTier: nodePickerSubscriptionTier === "free"
    readonly property var nodePickerGroups: routeGroupsForNodes(nodePickerNodes)
    readonly property var nodePickerVisibleNodes: {
        const group = nodePickerGroup
        const nodes = nodePickerNodes || []
        const visible = []
        for (let i = 0; i < nodes.length; ++i) {
            if (nodes[i] && nodes[i].section === group)
                visible.push(nodes[i])
        }
        return visible
    }

    onNodePickerGroupsChanged: reconcileNodePickerGroup()
    onNodePickerGroupChanged: Qt.callLater(resetNodePickerGroupView)

    function openNodePicker(subscriptionIndex, subscriptionUrl) {
        if (connectionTransitionInProgress)
            return
        if (typeof subscriptionPresentation !== "undefined")
            subscriptionPresentation.ensureLoaded()
        if (subscriptionIndex < 0) {
            showMessage(Translations.t("subscription_verify_failed_title"),
                        Translations.t("subscription_verify_failed_message"))
            return
        }
        const sub = subscribeHandler.getSubscription(subscriptionIndex)
        nodePickerSubscriptionIndex = subscriptionIndex
        nodePickerSubscriptionUrl = subscriptionUrl || ""
        nodePickerSubscriptionId = sub.id_string || ""
        nodePickerSubscriptionTier = subscribeHandler.subscriptionTier(subscriptionIndex)
        nodePickerNodes = nodePickerUsesLiveProxySnapshot()
                ? subscribeHandler.getNodesForAvailableTags(subscriptionIndex, service.proxyTags)
                : subscribeHandler.getNodes(subscriptionIndex)

        let group = ""
        if (nodePickerUsesLiveProxySnapshot()) {
            if (!service.autoRoute)
                group = subscribeHandler.routeGroupForTag(service.selectedProxy).groupId || ""
        } else if (!subscribeHandler.rememberedAutoForSubscription(subscriptionUrl)) {
            const remembered = subscribeHandler.rememberedClusterForSubscription(subscriptionUrl)
            for (let i = 0; i < nodePickerNodes.length; ++i) {
                if (nodePickerNodes[i].name === remembered) {
                    group = nodePickerNodes[i].section
                    break
                }
            }
        }
        nodePickerGroup = group
        reconcileNodePickerGroup()
        nodePickerOpen = true
        Qt.callLater(resetNodePickerGroupView)
    }

    function routeGroupsForNodes(nodes) {
        const representatives = []
        const seen = {}
        const list = nodes || []
        for (let i = 0; i < list.length; ++i) {
            const node = list[i]
            if (!node)
                continue
            const section = String(node.section === undefined ? "" : node.section)
            if (seen.hasOwnProperty(section))
                continue
            seen[section] = true
            representatives.push({ group: node, order: routeGroupOrder(node),
                                   appearance: representatives.length })
        }
        // Array.prototype.sort is not guaranteed stable here, so ties are broken by first
        // appearance explicitly; orders are compared, never subtracted (they reach 2^31 - 1).
        representatives.sort(function (a, b) {
            if (a.order < b.order)
                return -1
            if (a.order > b.order)
                return 1
            return a.appearance - b.appearance
        })
        return representatives.map(function (entry) { return entry.group })
    }

    function routeGroupOrder(group) {
        const presentation = routeGroupPresentation(group)
        const order = presentation.order
        if (order !== undefined && order !== null && order !== "" && isFinite(Number(order)))
            return Number(order)
        const section = group ? group.section : ""
        if (section === "vip")
            return 20
        if (section === "standard")
            return 2147483647
        return 1000000
    }

    function reconcileNodePickerGroup() {
        const groups = nodePickerGroups || []
        for (let i = 0; i < groups.length; ++i) {
            if (groups[i].section === nodePickerGroup)
                return
        }
        nodePickerGroup = groups.length > 0 ? groups[0].section : ""
    }

    function ensureNodePickerGroupVisible() {
        const maxX = Math.max(0, routeGroupTabsScroll.contentWidth - routeGroupTabsScroll.width)
        for (let i = 0; i < routeGroupTabs.count; ++i) {
            const tab = routeGroupTabs.itemAt(i)
            if (!tab || tab.modelData.section !== nodePickerGroup)
                continue
            let nextX = routeGroupTabsScroll.contentX
            if (tab.x < nextX) {
                nextX = tab.x
            } else if (tab.x + tab.width > nextX + routeGroupTabsScroll.width) {
                nextX = tab.width > routeGroupTabsScroll.width
                        ? tab.x : tab.x + tab.width - routeGroupTabsScroll.width
            }
            routeGroupTabsScroll.contentX = Math.min(Math.max(nextX, 0), maxX)
            return
        }
        routeGroupTabsScroll.contentX = 0
    }

    function resetNodePickerGroupView() {
        nodePickerList.positionViewAtBeginning()
        ensureNodePickerGroupVisible()
    }

    function nodePickerUsesLiveProxySnapshot() {
        return service.isConnected
                && subscriptionMatchesConnected(nodePickerSubscriptionUrl, nodePickerSubscriptionId)
    }

    function clearNodePickerSubscription() {
        nodePickerSubscriptionUrl = ""
        nodePickerSubscriptionId = ""
        nodePickerSubscriptionTier = ""
        nodePickerNodes = []
    }

    function refreshNodePickerModel() {
        if (!nodePickerOpen)
            return
        if (!auth.isLoggedIn) {
            clearNodePickerSubscription()
            closeNodePicker()
            return
        }
        const count = subscribeHandler.subscriptionCount
        if (count <= 0) {
            clearNodePickerSubscription()
            closeNodePicker()
            showSubscriptionConnectionIssue("subscription_verify_failed")
            return
        }
        let nextIndex = nodePickerSubscriptionIndex
        if (nodePickerSubscriptionUrl !== "" || nodePickerSubscriptionId !== "") {
            let found = -1
            for (let i = 0; i < count; ++i) {
                const candidate = subscribeHandler.getSubscription(i)
                if (nodePickerSubscriptionId !== ""
                        ? (candidate.id_string || "") === nodePickerSubscriptionId
                        : (candidate.url || "") === nodePickerSubscriptionUrl) {
                    found = i
                    break
                }
            }
            if (found < 0) {
                clearNodePickerSubscription()
                closeNodePicker()
                showSubscriptionConnectionIssue("subscription_verify_failed")
                return
            }
            nextIndex = found
        }
        if (nextIndex < 0 || nextIndex >= count)
            nextIndex = 0
        const sub = subscribeHandler.getSubscription(nextIndex)
        nodePickerSubscriptionIndex = nextIndex
        nodePickerSubscriptionUrl = sub.url || ""
        nodePickerSubscriptionId = sub.id_string || ""
        nodePickerSubscriptionTier = subscribeHandler.subscriptionTier(nextIndex)
        nodePickerNodes = nodePickerUsesLiveProxySnapshot()
                ? subscribeHandler.getNodesForAvailableTags(nextIndex, service.proxyTags)
                : subscribeHandler.getNodes(nextIndex)
    }

    function closeNodePicker() {
        nodePickerOpen = false
    }

    function routeGroupPresentation(group) {
        if (typeof subscriptionPresentation === "undefined" || !subscriptionPresentation)
            return ({})
        const revision = subscriptionPresentation.revision
        const id = group ? (group.groupId || group.section || "") : ""
        return subscriptionPresentation.group(id, Translations.currentLanguage) || ({})
    }

    function routeGroupLabel(group) {
        const presentation = routeGroupPresentation(group)
        if (typeof presentation.label === "string" && presentation.label !== "")
            return presentation.label
        if (!group)
            return ""
        if (group.groupId === "group:res")
            return Translations.t("residential_route")
        if (group.groupTranslationKey)
            return Translations.t(group.groupTranslationKey)
        return group.groupLabel || ""
    }

    function routeGroupLabelForSection(section, nodes) {
        const list = nodes || []
        for (let i = 0; i < list.length; ++i) {
            if (list[i] && list[i].section === section)
                return routeGroupLabel(list[i])
        }
        return ""
    }

    function connectedRouteLabel(tier, tag) {
        if (tier === "free")
            return Translations.t("auto_free_route")
        const group = subscribeHandler.routeGroupForTag(tag || "")
        if (group.groupTranslationKey)
            return routeGroupLabel(group)
        const revision = subscriptionDataRevision
        const index = subscriptionIndexForIdentity(service.connectedSubscription,
                                                   service.connectedSubscriptionIdString)
        const nodes = nodePickerOpen && nodePickerUsesLiveProxySnapshot() ? nodePickerNodes
                    : index >= 0 ? subscribeHandler.getNodes(index) : []
        const fromList = routeGroupLabelForSection(group.groupId, nodes)
        return fromList !== "" ? fromList : routeGroupLabel(group)
    }

    function switchConnectedRoute(randomTag, autoRoute) {
        if (connectionTransitionInProgress || routeSwitchInProgress)
            return false
        routeSwitchInProgress = true
        let switched = false
        try {
            // Blocks in a nested event loop until the core's controller has answered.
            switched = (autoRoute ? service.selectProxyAuto(randomTag)
                                  : service.selectProxy(randomTag)) === true
        } finally {
            routeSwitchInProgress = false
        }
        if (!switched) {
            if (service.isConnected && !service.connectionTransitionActive
                    && !service.connectionCleanupRequired) {
                service.recordConnectionFailurePopup("connected_route_switch", "route_switch_failed")
                showMessage(Translations.t("vpn_connection_failed_title"),
                            Translations.t("vpn_connection_failed_message"))
            }
            return false
        }
        flashReconnect(nodePickerSubscriptionIndex)
        closeNodePicker()
        return true
    }

    function stageNodePickerSelection(randomTag, autoRoute) {
        if (connectionTransitionInProgress || service.connectionCleanupRequired
                || !randomTag || nodePickerSubscriptionUrl === "")
            return false
        return service.selectSubscriptionRoute(nodePickerSubscriptionUrl, randomTag, autoRoute)
    }

    function startNodePickerSelection(randomTag, autoRoute) {
        if (connectionTransitionInProgress) {
            closeNodePicker()
            return
        }
        if (service.connectionCleanupRequired) {
            closeNodePicker()
            service.forceDisconnect("cleanup_retry")
            return
        }
        const subscriptionUrl = nodePickerSubscriptionUrl
        const subscriptionId = subscribeHandler.subscriptionIdStringForUrl(subscriptionUrl) || ""
        if (!stageNodePickerSelection(randomTag, autoRoute)) {
            showNoAvailableRoute()
            closeNodePicker()
            return
        }
        closeNodePicker()
        connectWithPrivilegeCheck(subscriptionUrl, function () {
            if (service.connectionTransitionActive)
                return
            let url = subscriptionUrl
            if (subscriptionId !== "") {
                url = subscribeHandler.subscriptionUrlForIdString(subscriptionId)
                if (!url) {
                    showSubscriptionConnectionIssue("subscription_verify_failed")
                    return
                }
            }
            if (showSubscriptionConnectionIssue(
                        subscribeHandler.connectionUsabilityIssueForSubscription(url)))
                return
            if (!service.selectSubscriptionRoute(url, randomTag, autoRoute)) {
                showNoAvailableRoute()
                return
            }
            if (!service.isConnected)
                service.ToggleConnection()
        }, randomTag, autoRoute)
    }

    // The route entry of the plan card; `page` is the connect page, `card` the plan card.
    component NodeSelectorButton: Rectangle {
        id: nodeSelectorButton
        objectName: "nodeSelectorButton"

        required property Item page
        required property Item card

        // Guarded reads: bindings run once before the required properties are in place.
        readonly property var cardData: card && card.subData ? card.subData : ({})
        readonly property bool cardActive: !!card && card.isActiveSubscription === true
        readonly property int selectionMemoryRevision: subscribeHandler.rememberedSelectionRevision
        readonly property bool isAutoSelected: cardActive
                ? service.autoRoute
                : selectionMemoryRevision >= 0
                  && subscribeHandler.rememberedAutoForSubscription(cardData.url || "")
        readonly property string selectedCluster: {
            const revision = page ? page.subscriptionDataRevision : 0
            if (cardActive && !isAutoSelected)
                return subscribeHandler.routeGroupForTag(service.selectedProxy).clusterKey || ""
            if (!cardActive && !isAutoSelected) {
                const memory = selectionMemoryRevision
                return subscribeHandler.rememberedClusterForSubscription(cardData.url || "")
            }
            return ""
        }
        readonly property string nodeSummary: {
            const automatic = cardData.tier === "free" ? Translations.t("auto_free_route")
                                                       : Translations.t("auto_route")
            if (isAutoSelected)
                return automatic
            if (selectedCluster !== "")
                return subscribeHandler.clusterDisplayName(selectedCluster,
                                                           Translations.currentLanguage)
            return automatic
        }
        readonly property string clusterFlagIcon: subscribeHandler.clusterFlagIconPath(selectedCluster)
        readonly property bool hasFlag: clusterFlagIcon !== ""
        readonly property bool hasSelection: selectedCluster !== ""

        Layout.preferredWidth: 208
        Layout.preferredHeight: 56
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 12
        implicitWidth: 208
        implicitHeight: 56
        radius: Theme.menuItemRadius
        border.width: 1
        border.color: Theme.hairlineColor
        enabled: !(page && page.connectionTransitionInProgress)
        opacity: enabled ? 1.0 : 0.55
        color: nodeSelectorArea.containsMouse ? Theme.activeBackgroundColor
                                              : Theme.hoverBackgroundColor

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            spacing: 12

            Item {
                implicitWidth: 24
                implicitHeight: 24
                Layout.alignment: Qt.AlignVCenter

                AppIcon {
                    objectName: "nodeSelectorShuffleIcon"
                    anchors.fill: parent
                    source: "qrc:/icons/shuffle.svg"
                    tint: Theme.accentColor
                    visible: nodeSelectorButton.isAutoSelected
                }
                AppIcon {
                    objectName: "nodeSelectorRouteIcon"
                    anchors.fill: parent
                    source: nodeSelectorButton.hasSelection ? "qrc:/icons/globe.svg"
                                                            : "qrc:/icons/pin.svg"
                    tint: Theme.accentColor
                    visible: !nodeSelectorButton.isAutoSelected
                             && (!nodeSelectorButton.hasSelection || !nodeSelectorButton.hasFlag)
                }
                Image {
                    id: nodeSelectorFlagImage
                    objectName: "nodeSelectorFlagImage"
                    width: 24
                    height: 18
                    anchors.centerIn: parent
                    source: nodeSelectorButton.clusterFlagIcon
                    fillMode: Image.PreserveAspectFit
                    sourceSize.width: 96
                    sourceSize.height: 72
                    smooth: true
                    visible: !nodeSelectorButton.isAutoSelected && nodeSelectorButton.hasSelection
                             && nodeSelectorButton.hasFlag
                }
                Rectangle {
                    anchors.fill: nodeSelectorFlagImage
                    color: "transparent"
                    border.width: 1
                    border.color: Theme.hairlineColor
                    visible: nodeSelectorFlagImage.visible
                }
            }

            Text {
                objectName: "nodeSelectorLabel"
                text: nodeSelectorButton.nodeSummary
                textFormat: Text.PlainText
                color: Theme.textColor
                font.pixelSize: 16
                font.weight: Theme.emphasisFontWeight
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                elide: Text.ElideRight
                verticalAlignment: Text.AlignVCenter
            }

            AppIcon {
                implicitWidth: 18
                implicitHeight: 18
                Layout.alignment: Qt.AlignVCenter
                source: "qrc:/icons/chevron-right.svg"
                tint: Theme.mutedTextColor
            }
        }

        MouseArea {
            id: nodeSelectorArea
            objectName: "nodeSelectorArea"
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: nodeSelectorButton.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
            onClicked: {
                const subData = nodeSelectorButton.cardData
                if (subData.has_remaining_traffic === false) {
                    nodeSelectorButton.page.showNoRemainingTraffic()
                    return
                }
                nodeSelectorButton.page.openNodePicker(nodeSelectorButton.card.subscriptionIndex,
                                                       subData.url || "")
            }
        }
    }

    // The route entry's twin in the empty state: sign in or buy a plan.
    component EmptyNodeSelectorButton: Rectangle {
        id: emptyNodeSelectorButton
        objectName: "emptyNodeSelectorButton"

        required property Item page

        readonly property bool shouldPromptLogin: !auth.isLoggedIn

        Layout.preferredWidth: 208
        Layout.preferredHeight: 56
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 12
        implicitWidth: 208
        implicitHeight: 56
        radius: Theme.menuItemRadius
        border.width: 1
        border.color: Theme.hairlineColor
        enabled: !(page && page.connectionTransitionInProgress)
        opacity: enabled ? 1.0 : 0.55
        color: emptyNodeSelectorArea.containsMouse ? Theme.activeBackgroundColor
                                                   : Theme.hoverBackgroundColor

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            spacing: 12

            AppIcon {
                objectName: "emptyNodeSelectorIcon"
                implicitWidth: 24
                implicitHeight: 24
                Layout.alignment: Qt.AlignVCenter
                source: emptyNodeSelectorButton.shouldPromptLogin ? "qrc:/icons/lock.svg"
                                                                  : "qrc:/icons/store.svg"
                tint: Theme.accentColor
            }
            Text {
                objectName: "emptyNodeSelectorLabel"
                text: emptyNodeSelectorButton.shouldPromptLogin
                      ? Translations.t("sign_in_account") : Translations.t("purchase_plan")
                textFormat: Text.PlainText
                color: Theme.textColor
                font.pixelSize: 16
                font.weight: Theme.emphasisFontWeight
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                elide: Text.ElideRight
                verticalAlignment: Text.AlignVCenter
            }
            AppIcon {
                implicitWidth: 18
                implicitHeight: 18
                Layout.alignment: Qt.AlignVCenter
                source: "qrc:/icons/chevron-right.svg"
                tint: Theme.mutedTextColor
            }
        }

        MouseArea {
            id: emptyNodeSelectorArea
            objectName: "emptyNodeSelectorArea"
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: emptyNodeSelectorButton.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
            onClicked: emptyNodeSelectorButton.page.handleEmptyStateAction()
        }
    }
}
