import QtQuick
import appclient

// How the connect page starts, stops and switches a connection: the power buttons and route rows
// end here. Tunnel mode asks for the privilege first (the password dialog, or the system's own
// prompt), holding the connect request meanwhile; a switch to another subscription is queued
// while the current connection stops. Messages go out through the page.
Item {
    id: connectFlow

    required property var page

    // The connect request held while the password dialog is open.
    property var pendingConnectAction: null
    property string pendingConnectSubscriptionUrl: ""
    property string pendingConnectSubscriptionId: ""
    property string pendingConnectTag: ""
    property bool pendingConnectAutoRoute: false

    // The destination of a switch queued while the current connection stops.
    property string pendingSubscriptionSwitchUrl: ""
    property string pendingSubscriptionSwitchId: ""

    readonly property alias elevationDialog: elevationDialog

    anchors.fill: parent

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
            page.showMessage(Translations.t("vpn_connection_failed_title"),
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
                page.showSubscriptionConnectionIssue("subscription_verify_failed")
                cancelPendingSubscriptionSwitch()
                return false
            }
        }
        if (service.connectionCleanupRequired) {
            queuePendingSubscriptionSwitch(url)
            service.forceDisconnect("cleanup_retry")
            return true
        }
        if (page.showSubscriptionConnectionIssue(
                    subscribeHandler.connectionUsabilityIssueForSubscription(url))) {
            cancelPendingSubscriptionSwitch()
            return false
        }
        cancelPendingSubscriptionSwitch()
        if (!service.selectSubscription(url)) {
            page.showNoAvailableRoute()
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
                page.showMessage(Translations.t("subscription_verify_failed_title"),
                                 Translations.t("subscription_verify_failed_message"))
                return
            }
        }
        connectWithPrivilegeCheck(url, function () {
            return connectFlow.connectSubscriptionNow(url, id)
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
                return connectFlow.connectSubscriptionNow(url, id)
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
            // An installation that cannot be granted is said at once, before any password.
            const refusal = String(service.checkTunnelInstallation() || "")
            if (refusal !== "") {
                clearPendingPrivilegeConnection(false)
                page.showMessage(Translations.t("admin_privileges_required"),
                                 Translations.t(refusal))
                return
            }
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
            const reason = String(service.privilegeFailureReason || "")
            if (reason !== "")
                page.showMessage(Translations.t("admin_privileges_required"),
                                 Translations.t(reason))
        }
        // Granted without the capability here: the program restarts and resumes the stored request.
    }

    // ---- Buttons and route rows -------------------------------------------------------------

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
        if (page.showingSubscriptionLoadingState)
            return
        // Whether the account has a plan is not known: never the store on a guess.
        if (page.showingListLoadFailure) {
            page.retrySubscriptionLoad()
            return
        }
        if (auth.isLoggedIn)
            page.openStoreRequested()
        else
            page.loginRequested()
    }

    // The plan card's power button: sign in, cancel a start, disconnect, or connect the card's
    // subscription. `pulse` plays the button's tap pulse, only when the click acts.
    function planPowerClicked(card, pulse) {
        if (!auth.isLoggedIn) {
            page.loginRequested()
            return
        }
        if (card.disconnectInProgress || card.reconnectInProgress)
            return
        if (card.connectInProgress) {
            pulse()
            service.forceDisconnect("user_cancel_start")
            return
        }
        if (card.isActiveSubscription) {
            pulse()
            service.ToggleConnection()
            return
        }
        if (card.subData && card.subData.has_remaining_traffic === false) {
            page.showNoRemainingTraffic()
            return
        }
        const index = card.subscriptionIndex
        if (!subscribeHandler.hasAvailableRouteForSubscription(index)) {
            page.showNoAvailableRoute()
            return
        }
        const url = page.recordText(subscribeHandler.getSubscription(index), "url")
        if (url === "") {
            page.showNoAvailableRoute()
            return
        }
        pulse()
        startOrQueueSubscriptionConnection(url)
    }

    function stageNodePickerSelection(randomTag, autoRoute) {
        if (page.connectionTransitionInProgress || service.connectionCleanupRequired
                || !randomTag || page.nodePickerSubscriptionUrl === "")
            return false
        return service.selectSubscriptionRoute(page.nodePickerSubscriptionUrl, randomTag, autoRoute)
    }

    // A route chosen in the picker while disconnected: connect the picker's subscription on it.
    function startNodePickerSelection(randomTag, autoRoute) {
        if (page.connectionTransitionInProgress) {
            page.closeNodePicker()
            return
        }
        if (service.connectionCleanupRequired) {
            page.closeNodePicker()
            service.forceDisconnect("cleanup_retry")
            return
        }
        const subscriptionUrl = page.nodePickerSubscriptionUrl
        const subscriptionId = subscribeHandler.subscriptionIdStringForUrl(subscriptionUrl) || ""
        if (!stageNodePickerSelection(randomTag, autoRoute)) {
            page.showNoAvailableRoute()
            page.closeNodePicker()
            return
        }
        page.closeNodePicker()
        connectWithPrivilegeCheck(subscriptionUrl, function () {
            if (service.connectionTransitionActive)
                return
            let url = subscriptionUrl
            if (subscriptionId !== "") {
                url = subscribeHandler.subscriptionUrlForIdString(subscriptionId)
                if (!url) {
                    page.showSubscriptionConnectionIssue("subscription_verify_failed")
                    return
                }
            }
            if (page.showSubscriptionConnectionIssue(
                        subscribeHandler.connectionUsabilityIssueForSubscription(url)))
                return
            if (!service.selectSubscriptionRoute(url, randomTag, autoRoute)) {
                page.showNoAvailableRoute()
                return
            }
            if (!service.isConnected)
                service.ToggleConnection()
        }, randomTag, autoRoute)
    }

    // Made the first time it opens.
    LazyPopup {
        id: elevationDialog
        popupSource: Qt.resolvedUrl("PrivilegePasswordDialog.qml")
        popupProperties: ({ flow: connectFlow })
    }

    Connections {
        target: service

        function onIsConnectedChanged() {
            if (connectFlow.pendingSubscriptionSwitchUrl !== "")
                Qt.callLater(connectFlow.continuePendingSubscriptionSwitch)
        }

        function onConnectionTransitionChanged() {
            if (connectFlow.pendingSubscriptionSwitchUrl !== "")
                Qt.callLater(connectFlow.continuePendingSubscriptionSwitch)
        }

        function onConnectionFailed(error) {
            if (!service.connectionCleanupRequired)
                connectFlow.cancelPendingSubscriptionSwitch()
        }
    }

    Connections {
        target: auth

        function onIsLoggedInChanged() {
            if (auth.isLoggedIn)
                return
            connectFlow.cancelPendingSubscriptionSwitch()
            connectFlow.clearPendingPrivilegeConnection(false)
            elevationDialog.close()
        }
    }
}
