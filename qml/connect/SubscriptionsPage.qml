import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import appclient
import "routeGroups.js" as RouteGroups

// The connect page: one plan card for the display subscription (the connected one, else the
// first of the list) with its power button, or the empty state; the free-plan claim; the route
// picker. It keeps the state and the wiring to the back end; connecting (the privilege check and
// the queued subscription switch) is ConnectFlow's, and what the page shows is drawn by the files
// beside it (PlanCard, EmptyState, RoutePicker and the dialogs).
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
    // The list could not be loaded and no plan can be shown: the page says so and offers a retry
    // instead of presenting a planless account (the back end retries by itself meanwhile).
    readonly property bool showingListLoadFailure: auth.isLoggedIn && subscribeHandler.listLoadFailed
                                                   && !hasDisplaySubscription
    // Signed in, and the session's first plan list is neither shown nor known to have failed:
    // nothing is known of the account's plans, so the page neither offers to buy nor to claim.
    readonly property bool showingListLoading: auth.isLoggedIn && !subscribeHandler.hasFetchedNodes
                                               && !subscribeHandler.listLoadFailed
                                               && !hasDisplaySubscription

    signal showMessage(string title, string text)
    signal loginRequested()
    signal openStoreRequested()
    signal reconnectFlashRequested(int subscriptionIndex)

    // The parts other pages and the tests reach through the page.
    readonly property alias elevationDialog: connectFlow.elevationDialog
    property alias pendingConnectAction: connectFlow.pendingConnectAction
    property alias pendingConnectSubscriptionUrl: connectFlow.pendingConnectSubscriptionUrl
    property alias pendingSubscriptionSwitchUrl: connectFlow.pendingSubscriptionSwitchUrl
    property alias pendingSubscriptionSwitchId: connectFlow.pendingSubscriptionSwitchId
    readonly property alias subscriptionCardsList: subscriptionCardsList
    readonly property alias emptyStateFlickable: emptyStateFlickable
    readonly property alias claimFlash: claimFlash
    readonly property alias pullToRefresh: pullToRefresh
    readonly property alias pageLoadingOverlay: pageLoadingOverlay
    readonly property alias deferredSubscriptionRefreshTimer: deferredSubscriptionRefreshTimer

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

    // The retry of a list that could not be loaded: a refresh whose failure is shown.
    function retrySubscriptionLoad() {
        manualRefreshSubscriptions()
    }

    function fetchFailureText(error) {
        const key = Translations.errorKey(error)
        return key !== "" ? Translations.t(key) : Translations.translateError(error)
    }

    function showFetchFailure(error) {
        const key = Translations.errorKey(error)
        const message = fetchFailureText(error)
        if (key === "error_auth_expired") {
            fetchErrorMessage = ""
            claimFlash.showError(Translations.t("error_auth_expired_title"), message)
            return
        }
        // The load-failure card gives the reason, whatever it is; the app retries by itself, so
        // no restart is asked for.
        if (showingListLoadFailure) {
            fetchErrorMessage = message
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

    // ---- Connect actions: ConnectFlow's, reached through the page ----------------------------

    function connectWithPrivilegeCheck(subUrl, connectAction, selectedTag, selectedAutoRoute) {
        connectFlow.connectWithPrivilegeCheck(subUrl, connectAction, selectedTag, selectedAutoRoute)
    }
    function startOrQueueSubscriptionConnection(subscriptionUrl) {
        return connectFlow.startOrQueueSubscriptionConnection(subscriptionUrl)
    }
    function queuePendingSubscriptionSwitch(subscriptionUrl) {
        connectFlow.queuePendingSubscriptionSwitch(subscriptionUrl)
    }
    function continuePendingSubscriptionSwitch() { connectFlow.continuePendingSubscriptionSwitch() }
    function cancelPendingSubscriptionSwitch() { connectFlow.cancelPendingSubscriptionSwitch() }
    function handleEmptyStateAction(allowDisconnect) {
        connectFlow.handleEmptyStateAction(allowDisconnect)
    }
    function planPowerClicked(card, pulse) { connectFlow.planPowerClicked(card, pulse) }
    function startNodePickerSelection(randomTag, autoRoute) {
        connectFlow.startNodePickerSelection(randomTag, autoRoute)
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

    ConnectFlow {
        id: connectFlow
        page: subscriptionsPage
    }

    // ---- Dialogs (made the first time they open) --------------------------------------------

    LazyPopup {
        id: vipUpgradeDialog
        popupSource: Qt.resolvedUrl("StorePromptDialog.qml")
        popupProperties: ({ objectName: "vipUpgradeDialog", titleKey: "vip_route_locked_title",
                            messageKey: "vip_route_locked_message", buttonNamePrefix: "vipUpgrade" })
        Connections {
            target: vipUpgradeDialog.popup
            function onStoreRequested() { subscriptionsPage.leaveNodePickerForStore() }
        }
    }

    LazyPopup {
        id: noRemainingTrafficDialog
        popupSource: Qt.resolvedUrl("StorePromptDialog.qml")
        popupProperties: ({ objectName: "noRemainingTrafficDialog",
                            titleKey: "no_remaining_traffic_title",
                            messageKey: "no_remaining_traffic_message", buttonNamePrefix: "noTraffic" })
        Connections {
            target: noRemainingTrafficDialog.popup
            function onStoreRequested() { subscriptionsPage.leaveNodePickerForStore() }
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
            // The load-failure panel words the reason itself.
            visible: text !== "" && !subscriptionsPage.showingListLoadFailure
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
                const suppressed = subscriptionsPage.suppressNextFetchFailure
                subscriptionsPage.suppressNextFetchFailure = false
                if (!suppressed || subscriptionsPage.showingListLoadFailure)
                    subscriptionsPage.showFetchFailure(error)
            }

            // The back end's own retries are silent, but the card says why the latest failed.
            // Read at once: a first failure is announced after this signal.
            function onConnectionValidationRefreshFailed(error) {
                if (auth.isLoggedIn && subscribeHandler.listLoadFailed
                        && !subscriptionsPage.hasDisplaySubscription
                        && Translations.errorKey(error) !== "error_auth_expired")
                    subscriptionsPage.fetchErrorMessage = subscriptionsPage.fetchFailureText(error)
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
            }

            function onConnectedSubscriptionChanged() {
                subscriptionsPage.updateConnectedSubscriptionSnapshot()
            }

            function onConnectionTransitionChanged() {
                if (service.connectionTransitionActive)
                    subscriptionsPage.closeNodePicker()
            }
        }

        Connections {
            target: auth

            function onIsLoggedInChanged() {
                if (auth.isLoggedIn)
                    return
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
            delegate: PlanCard {
                page: subscriptionsPage
            }
        }

        EmptyState {
            id: emptyStateFlickable
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: !subscriptionsPage.hasDisplaySubscription
            page: subscriptionsPage
        }
    }

    // At the smallest windows the route entry lies below the fold: say so, and let Tab bring
    // each control into view. Laid over the lists themselves, so the route picker covers them.
    ScrollHint {
        id: cardsScrollHint
        objectName: "cardsScrollHint"
        flickable: subscriptionCardsList
        parent: subscriptionCardsList
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        z: 10
    }
    ScrollHint {
        id: emptyStateScrollHint
        objectName: "emptyStateScrollHint"
        flickable: emptyStateFlickable
        parent: emptyStateFlickable
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        z: 10
    }
    FocusInView {
        flickable: subscriptionCardsList
        bottomClearance: cardsScrollHint.height
    }
    FocusInView {
        flickable: emptyStateFlickable
        bottomClearance: emptyStateScrollHint.height
    }

    FlashMessage {
        id: claimFlash
        objectName: "claimFlash"
        anchors.horizontalCenter: parent.horizontalCenter
        z: 80
    }

    // Made the first time the picker opens.
    Loader {
        id: nodePickerPage
        anchors.fill: parent
        z: 30
        readonly property var picker: item
        function ensurePicker() {
            if (!picker)
                setSource("RoutePicker.qml", { page: subscriptionsPage })
        }
        function ensureGroupVisible() { if (picker) picker.ensureGroupVisible() }
        function resetView() { if (picker) picker.resetView() }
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
        // The plans' loading card is the page's own word for the wait: it stays readable.
        dimmed: !subscriptionsPage.showingListLoading
    }

    // Route picker
    property bool nodePickerOpen: false
    onNodePickerOpenChanged: if (nodePickerOpen) nodePickerPage.ensurePicker()
    property bool routeSwitchInProgress: false
    property int nodePickerSubscriptionIndex: -1
    property string nodePickerSubscriptionUrl: ""
    property string nodePickerSubscriptionId: ""
    property string nodePickerSubscriptionTier: ""
    property var nodePickerNodes: []
    property string nodePickerGroup: ""
    readonly property bool nodePickerFreeTier: nodePickerSubscriptionTier === "free"
    readonly property var nodePickerGroups: routeGroupsForNodes(nodePickerNodes)
    readonly property var nodePickerVisibleNodes: RouteGroups.nodesOfGroup(nodePickerNodes,
                                                                          nodePickerGroup)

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
        // Made closed, so that it slides in.
        nodePickerPage.ensurePicker()
        nodePickerOpen = true
        Qt.callLater(resetNodePickerGroupView)
    }

    function routeGroupsForNodes(nodes) {
        return RouteGroups.groupsOfNodes(nodes, routeGroupOrder)
    }

    function routeGroupOrder(group) {
        return RouteGroups.groupOrder(group, routeGroupPresentation(group))
    }

    function reconcileNodePickerGroup() {
        const groups = nodePickerGroups || []
        for (let i = 0; i < groups.length; ++i) {
            if (groups[i].section === nodePickerGroup)
                return
        }
        nodePickerGroup = groups.length > 0 ? groups[0].section : ""
    }

    function ensureNodePickerGroupVisible() { nodePickerPage.ensureGroupVisible() }
    function resetNodePickerGroupView() { nodePickerPage.resetView() }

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

    function leaveNodePickerForStore() {
        closeNodePicker()
        openStoreRequested()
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
}
