import QtQuick
import QtTest
import appclient

// A TestCase with what the connect page's tests share: the fake back end reset before each test
// (signed in, idle, nothing blocking), a page made on the stage with its signal spies, the
// subscription records and the finders of the page's parts.
TestCase {
    id: kit

    // The item the pages are made on (a TestCase itself draws nothing).
    property Item stage: null

    // The page's requests, followed from each page createPage() makes.
    readonly property SignalSpy messageSpy: SignalSpy { signalName: "showMessage" }
    readonly property SignalSpy loginSpy: SignalSpy { signalName: "loginRequested" }
    readonly property SignalSpy storeSpy: SignalSpy { signalName: "openStoreRequested" }

    when: windowShown

    Component {
        id: pageComponent
        SubscriptionsPage {
            width: 400
            height: 840
            active: true
        }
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
        const page = createTemporaryObject(pageComponent, kit.stage)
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
}
