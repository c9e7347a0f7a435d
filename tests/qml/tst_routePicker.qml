import QtQuick
import QtTest
import appclient

// The route entry, the route picker's model (opening group, tab order, refreshes) and its
// actions: live switches that block in a nested event loop, staging before a connection, and
// the tab strip's scrolling.
Item {
    id: root
    width: 680
    height: 760

    Item {
        id: stage
        anchors.fill: parent
    }

    // A plan card as the page gives one to its route entry.
    Component {
        id: cardComponent
        Item {
            property var page
            property var subData: ({})
            property int subscriptionIndex: 0
            readonly property bool isActiveSubscription: service.isConnected
                    && page.subscriptionMatchesConnected(subData.url || "", subData.id_string || "")
        }
    }
    Component {
        id: pageComponent
        SubscriptionsPage {
            width: 640
            height: 720
        }
    }
    Component {
        id: entryComponent
        RouteEntryButton {}
    }
    Component {
        id: emptyEntryComponent
        EmptyRouteEntryButton {}
    }

    // Runs `action` while a live switch waits in its nested event loop, then lets the switch
    // answer: the wait ends when the action is done, whatever the machine's speed.
    Connections {
        id: duringSwitch
        target: service
        property var action: null
        function onBlockingCallStarted() {
            const action = duringSwitch.action
            if (!action)
                return
            duringSwitch.action = null
            try {
                action()
            } finally {
                service.finishBlockingCall()
            }
        }
    }
    // How long a switch may wait at most: only a page that never ends its wait reaches it.
    readonly property int switchWaitBoundMs: 10000

    TestCase {
        id: testCase
        name: "RoutePicker"
        when: windowShown

        readonly property string urlA: "https://panel.invalid/api/subscribe?token=a"
        readonly property string urlB: "https://panel.invalid/api/subscribe?token=b"
        property var messages: []
        property var flashes: []

        function init() {
            auth.isLoggedIn = true
            // Proxy mode: a choice while disconnected connects without the password dialog.
            if ("tunEnabled" in appConfig)
                appConfig.tunEnabled = false
            service.isConnected = false
            service.connectionTransitionActive = false
            service.connectionCleanupRequired = false
            service.connectedSubscription = ""
            service.connectedSubscriptionIdString = ""
            service.autoRoute = false
            service.selectedProxy = ""
            service.proxyTags = []
            service.selectionDelayMs = 0
            service.setResult("selectProxy", true)
            service.setResult("selectProxyAuto", true)
            service.setResult("selectSubscriptionRoute", true)
            service.clearCalls()
            subscribeHandler.routeNodes = ({})
            subscribeHandler.rememberedRoutes = ({})
            subscribeHandler.subscriptions = []
            // An automatic pool, so the picker offers its automatic route.
            subscribeHandler.setResult("randomTagForSubscription", "JP-VIP-01")
            subscribeHandler.setResult("randomAvailableTagForSubscription", "JP-VIP-01")
            subscribeHandler.setResult("hasAvailableRouteForSubscription", true)
            subscribeHandler.clearCalls()
            subscriptionPresentation.groups = ({})
            messages = []
            flashes = []
            duringSwitch.action = null
        }

        function cleanup() {
            Theme.darkMode = false
            Translations.currentLanguage = "en"
        }

        // A route-group record as the subscription service builds it from one node tag.
        function route(tag, enabled) {
            const group = subscribeHandler.routeGroupForTag(tag)
            return {
                name: group.clusterKey, cluster: tag.split("-")[0], routeTier: group.section,
                section: group.section, groupId: group.groupId, groupLabel: group.groupLabel,
                groupTranslationKey: group.groupTranslationKey, count: 1,
                hasVip: tag.indexOf("VIP") >= 0, enabled: enabled !== false, groupOrder: 0
            }
        }

        function sub(id, url, tier, extra) {
            const record = { id_string: id, url: url, tier: tier || "vip", name: "Plan " + id }
            for (const key in (extra || {}))
                record[key] = extra[key]
            return record
        }

        // Subscription A (paid) with JP/US VIP, a residential route and a standard route.
        function standardRoutes() {
            return [route("JP-VIP-01"), route("US-VIP-01"), route("HK-Res-1"), route("SG-01")]
        }

        function setUpSubscriptions(tierA) {
            const nodes = {}
            nodes[urlA] = standardRoutes()
            nodes[urlB] = [route("DE-VIP-01"), route("GB-02")]
            subscribeHandler.routeNodes = nodes
            subscribeHandler.subscriptions = [sub("11", urlA, tierA), sub("22", urlB)]
        }

        function connectTo(url, id, tag, automatic) {
            service.connectedSubscription = url
            service.connectedSubscriptionIdString = id
            service.selectedProxy = tag
            service.autoRoute = !!automatic
            service.isConnected = true
        }

        function createPage() {
            const page = createTemporaryObject(pageComponent, stage)
            verify(page)
            const log = testCase.messages
            page.showMessage.connect(function (title, text) { log.push(title + "|" + text) })
            const flashLog = testCase.flashes
            page.reconnectFlashRequested.connect(function (index) { flashLog.push(index) })
            return page
        }

        function openPicker(page, index) {
            // Opened by the user's click on the route entry.
            userTime.byClick(function () {
                page.openNodePicker(index, subscribeHandler.getSubscription(index).url)
            })
            verify(page.nodePickerOpen)
            const picker = findChild(page, "nodePickerPage")
            tryCompare(picker, "opacity", 1)
            tryCompare(picker, "x", 0)
            return picker
        }

        function tabSections(page) {
            // The Repeater creates the tabs in model order, so the Row's children follow it.
            const tabs = findChild(page, "routeGroupTabs")
            const row = tabs.contentItem.children[0]
            const sections = []
            for (let i = 0; i < row.children.length; ++i) {
                const name = row.children[i].objectName
                if (name.indexOf("routeGroupTab-") === 0)
                    sections.push(name.substring("routeGroupTab-".length))
            }
            return sections
        }

        function rowFor(page, tag) {
            const row = findChild(page, "nodePickerRow-" + subscribeHandler.routeGroupForTag(tag).clusterKey)
            verify(row, "no row for " + tag)
            return row
        }

        // Route entry -------------------------------------------------------------------

        function test_routeEntry_data() {
            return [
                { tag: "paid, nothing remembered", tier: "vip", remembered: "",
                  icon: "shuffle", label: "Auto" },
                { tag: "paid, automatic remembered", tier: "vip", remembered: "[[auto]]",
                  icon: "shuffle", label: "Auto" },
                { tag: "remembered JP::vip", tier: "vip", remembered: "JP::vip",
                  icon: "flag", flag: "qrc:/flags/jp.png", label: "Japan" },
                { tag: "free plan, whatever is remembered", tier: "free", remembered: "JP::vip",
                  icon: "shuffle", label: "Free Route" },
                { tag: "remembered route gone", tier: "vip", remembered: "FR::vip",
                  icon: "pin", label: "Auto" },
                { tag: "connected manual route", tier: "vip", remembered: "",
                  connectedTag: "US-VIP-03", icon: "flag", flag: "qrc:/flags/us.png",
                  label: "United States" },
                { tag: "connected automatic", tier: "vip", remembered: "JP::vip",
                  connectedTag: "US-VIP-03", automatic: true, icon: "shuffle", label: "Auto" },
                { tag: "connected route without country code", tier: "vip", remembered: "",
                  connectedTag: "Mars-VIP-1", icon: "globe", label: "Mars" },
                { tag: "connected tag without route key", tier: "vip", remembered: "",
                  connectedTag: "-VIP-1", icon: "pin", label: "Auto" }
            ]
        }

        function test_routeEntry(data) {
            const nodes = {}
            nodes[urlA] = standardRoutes()
            subscribeHandler.routeNodes = nodes
            subscribeHandler.subscriptions = [sub("11", urlA, data.tier)]
            if (data.remembered)
                subscribeHandler.setRememberedRoute(urlA, data.remembered)
            if (data.connectedTag)
                connectTo(urlA, "11", data.connectedTag, data.automatic)
            const page = createPage()
            const card = createTemporaryObject(cardComponent, stage,
                                               { page: page, subData: subscribeHandler.getSubscription(0) })
            const entry = createTemporaryObject(entryComponent, stage, { page: page, card: card })
            verify(entry)
            compare(findChild(entry, "nodeSelectorLabel").text, data.label)
            const shown = {
                shuffle: findChild(entry, "nodeSelectorShuffleIcon").visible,
                flag: findChild(entry, "nodeSelectorFlagImage").visible,
                globe: findChild(entry, "nodeSelectorRouteIcon").visible
                       && String(findChild(entry, "nodeSelectorRouteIcon").source).indexOf("globe") >= 0,
                pin: findChild(entry, "nodeSelectorRouteIcon").visible
                     && String(findChild(entry, "nodeSelectorRouteIcon").source).indexOf("pin") >= 0
            }
            for (const icon in shown)
                compare(shown[icon], icon === data.icon, icon)
            if (data.flag)
                compare(String(findChild(entry, "nodeSelectorFlagImage").source), data.flag)
        }

        function test_routeEntryFollowsStoredChoiceAndTransition() {
            setUpSubscriptions()
            const page = createPage()
            const card = createTemporaryObject(cardComponent, stage,
                                               { page: page, subData: subscribeHandler.getSubscription(0) })
            const entry = createTemporaryObject(entryComponent, stage, { page: page, card: card })
            const label = findChild(entry, "nodeSelectorLabel")
            compare(label.text, "Auto")
            subscribeHandler.setRememberedRoute(urlA, "SG::standard")
            compare(label.text, "Singapore")
            Translations.currentLanguage = "zh"
            compare(label.text, "新加坡")
            Translations.currentLanguage = "en"

            service.connectionTransitionActive = true
            verify(!entry.enabled)
            compare(entry.opacity, 0.55)
            mouseClick(entry)
            verify(!page.nodePickerOpen)
            service.connectionTransitionActive = false

            mouseClick(entry)
            verify(page.nodePickerOpen)
            compare(page.nodePickerSubscriptionUrl, urlA)
            compare(page.nodePickerGroup, "standard", "opens on the remembered route's group")
        }

        // The plan card itself carries the route its entry shows, for the rest of the card.
        function test_planCardCarriesItsRoute() {
            setUpSubscriptions()
            subscribeHandler.setRememberedRoute(urlA, "JP::vip")
            const page = createPage()
            const card = findChild(page, "subscriptionCard")
            verify(card)
            compare(card.selectionMemoryRevision, subscribeHandler.rememberedSelectionRevision)
            verify(!card.isAutoSelected)
            compare(card.selectedCluster, "JP::vip")
            compare(card.nodeSummary, "Japan")
            compare(findChild(card, "nodeSelectorLabel").text, card.nodeSummary)
            connectTo(urlA, "11", "US-VIP-03", true)
            verify(card.isAutoSelected)
            compare(card.selectedCluster, "")
            compare(card.nodeSummary, "Auto")
        }

        function test_routeEntryClickRefusals() {
            setUpSubscriptions()
            const page = createPage()
            const card = createTemporaryObject(cardComponent, stage, {
                page: page, subscriptionIndex: 0,
                subData: sub("11", urlA, "vip", { has_remaining_traffic: false })
            })
            const entry = createTemporaryObject(entryComponent, stage, { page: page, card: card })
            mouseClick(entry)
            verify(findChild(page, "noRemainingTrafficDialog").opened)
            verify(!page.nodePickerOpen)
            findChild(page, "noRemainingTrafficDialog").close()

            card.subData = subscribeHandler.getSubscription(0)
            card.subscriptionIndex = -1
            mouseClick(entry)
            verify(!page.nodePickerOpen)
            compare(messages, ["Could not verify subscription|" + Translations.t("subscription_verify_failed_message")])
        }

        function test_emptyRouteEntry() {
            const page = createPage()
            let requests = []
            page.loginRequested.connect(function () { requests.push("login") })
            page.openStoreRequested.connect(function () { requests.push("store") })
            const entry = createTemporaryObject(emptyEntryComponent, stage, { page: page })
            auth.isLoggedIn = false
            compare(findChild(entry, "emptyNodeSelectorLabel").text, "Sign in")
            verify(String(findChild(entry, "emptyNodeSelectorIcon").source).indexOf("lock.svg") >= 0)
            mouseClick(entry)
            auth.isLoggedIn = true
            compare(findChild(entry, "emptyNodeSelectorLabel").text, "Purchase Plan")
            verify(String(findChild(entry, "emptyNodeSelectorIcon").source).indexOf("store.svg") >= 0)
            mouseClick(entry)
            compare(requests, ["login", "store"])
            service.connectionTransitionActive = true
            mouseClick(entry)
            compare(requests, ["login", "store"], "a click during a transition acted")
        }

        // Model: tabs, opening group, labels -------------------------------------------

        function test_tabOrder_data() {
            const sections = ["standard", "group:b", "vip", "group:a", "group:c"]
            return [
                { tag: "no presentation", sections: sections, groups: {},
                  expected: ["vip", "group:b", "group:a", "group:c", "standard"] },
                { tag: "order 0 comes first", sections: sections, groups: { c: { order: 0 } },
                  expected: ["group:c", "vip", "group:b", "group:a", "standard"] },
                { tag: "presentation orders", sections: sections,
                  groups: { standard: { order: 1 }, vip: { order: 3 }, a: { order: 2 } },
                  expected: ["standard", "group:a", "vip", "group:b", "group:c"] },
                // Many equal orders: an unstable sort would reorder these.
                { tag: "equal orders keep first appearance",
                  sections: ["group:q", "group:p", "group:o", "group:n", "group:m", "group:l",
                             "group:k", "group:j", "group:i", "group:h", "group:g", "group:f",
                             "group:e", "group:d"],
                  groups: {},
                  expected: ["group:q", "group:p", "group:o", "group:n", "group:m", "group:l",
                             "group:k", "group:j", "group:i", "group:h", "group:g", "group:f",
                             "group:e", "group:d"] }
            ]
        }

        function test_tabOrder(data) {
            subscriptionPresentation.groups = data.groups
            const page = createPage()
            const nodes = data.sections.map(function (section, i) {
                return { name: "K" + i, section: section, groupId: section, groupLabel: section }
            })
            // The same section twice: only its first record makes a tab.
            nodes.push({ name: "dup", section: data.sections[0], groupId: data.sections[0] })
            compare(page.routeGroupsForNodes(nodes).map(function (g) { return g.section }),
                    data.expected)
        }

        function test_tabsOnThePage() {
            setUpSubscriptions()
            subscriptionPresentation.groups = { res: { order: 0, emoji: "🏠", label: "Home" } }
            const page = createPage()
            openPicker(page, 0)
            compare(tabSections(page), ["group:res", "vip", "standard"])
            const resTab = findChild(page, "routeGroupTab-group:res")
            compare(findChild(resTab, "routeGroupTabLabel").text, "Home")
            verify(findChild(resTab, "routeGroupTabEmoji").visible)
            compare(page.nodePickerGroup, "group:res", "nothing remembered opens the first tab")
            mouseClick(findChild(page, "routeGroupTab-standard"))
            compare(page.nodePickerGroup, "standard")
            compare(page.nodePickerVisibleNodes.map(function (n) { return n.name }), ["SG::standard"])
            // Route and group names follow the interface language at once.
            Translations.currentLanguage = "zh"
            compare(findChild(rowFor(page, "SG-01"), "nodePickerName").text, "新加坡")
            compare(findChild(findChild(page, "routeGroupTab-standard"), "routeGroupTabLabel").text,
                    Translations.t("vip_standard_route"))
            Translations.currentLanguage = "en"
            // The presentation document arrives later: tabs re-order at once.
            subscriptionPresentation.groups = {}
            compare(tabSections(page), ["vip", "group:res", "standard"])
            compare(page.nodePickerGroup, "standard")
        }

        function test_openingGroup_data() {
            return [
                { tag: "nothing remembered", expected: "vip" },
                { tag: "automatic remembered", remembered: "[[auto]]", expected: "vip" },
                { tag: "remembered standard route", remembered: "SG::standard", expected: "standard" },
                { tag: "remembered bare cluster", remembered: "SG", expected: "vip" },
                { tag: "connected manual route", connectedTag: "HK-Res-7", expected: "group:res" },
                { tag: "connected automatic", connectedTag: "SG-03", automatic: true, expected: "vip" },
                { tag: "connected route not in the live list", connectedTag: "FR-Zed-1", expected: "vip" }
            ]
        }

        function test_openingGroup(data) {
            setUpSubscriptions()
            if (data.remembered)
                subscribeHandler.setRememberedRoute(urlA, data.remembered)
            if (data.connectedTag) {
                connectTo(urlA, "11", data.connectedTag, data.automatic)
                service.proxyTags = ["JP-VIP-01", "HK-Res-7", "SG-03", "FR-Zed-1"]
            }
            const page = createPage()
            openPicker(page, 0)
            compare(page.nodePickerGroup, data.expected)
            if (data.connectedTag) {
                // The live snapshot holds only the running core's routes.
                compare(page.nodePickerNodes.map(function (n) { return n.name }),
                        ["JP::vip", subscribeHandler.routeGroupForTag("HK-Res-1").clusterKey,
                         "SG::standard"])
            }
        }

        function test_groupLabels_data() {
            const res = { groupId: "group:res", section: "group:res", groupLabel: "RES" }
            const vip = { groupId: "vip", section: "vip", groupLabel: "VIP",
                          groupTranslationKey: "vip_premium_route" }
            const own = { groupId: "group:x", section: "group:x", groupLabel: "Xtra" }
            return [
                { tag: "presentation label wins", group: vip, groups: { vip: { label: "Fast" } },
                  expected: "Fast" },
                { tag: "residential", group: res, groups: {}, expected: "Residential" },
                { tag: "text key", group: vip, groups: {}, expected: "VIP High-Speed" },
                { tag: "custom group", group: own, groups: {}, expected: "Xtra" },
                { tag: "nothing", group: {}, groups: {}, expected: "" }
            ]
        }

        function test_groupLabels(data) {
            subscriptionPresentation.groups = data.groups
            const page = createPage()
            compare(page.routeGroupLabel(data.group), data.expected)
        }

        function test_connectedRouteLabel() {
            const nodes = {}
            nodes[urlA] = [route("JP-XTRA-1")]
            subscribeHandler.routeNodes = nodes
            subscribeHandler.subscriptions = [sub("11", urlA)]
            connectTo(urlA, "11", "JP-Xtra-4")
            const page = createPage()
            compare(page.connectedRouteLabel("free", "JP-VIP-1"), "Free Route")
            compare(page.connectedRouteLabel("vip", ""), "")
            compare(page.connectedRouteLabel("vip", "JP-VIP-1"), "VIP High-Speed")
            // The configuration's spelling wins while it still has the group ...
            compare(page.connectedRouteLabel("vip", "JP-Xtra-4"), "XTRA")
            // ... and the running tag's own once it has dropped it.
            nodes[urlA] = [route("JP-VIP-01")]
            subscribeHandler.routeNodes = nodes
            compare(page.connectedRouteLabel("vip", "JP-Xtra-4"), "Xtra")
        }

        // Refreshes while open ------------------------------------------------------------

        function test_refreshFollowsSubscriptionAndKeepsGroup() {
            setUpSubscriptions()
            const page = createPage()
            openPicker(page, 0)
            mouseClick(findChild(page, "routeGroupTab-group:res"))
            compare(page.nodePickerGroup, "group:res")

            // A moves to index 1 and its URL changes; its id stays.
            const movedUrl = urlA + "&v=2"
            const nodes = {}
            nodes[movedUrl] = standardRoutes()
            nodes[urlB] = [route("DE-VIP-01")]
            subscribeHandler.routeNodes = nodes
            subscribeHandler.subscriptions = [sub("22", urlB), sub("11", movedUrl)]
            verify(page.nodePickerOpen)
            compare(page.nodePickerSubscriptionIndex, 1)
            compare(page.nodePickerSubscriptionUrl, movedUrl)
            compare(page.nodePickerGroup, "group:res", "the browsed group was lost")

            // The browsed group disappears: first tab.
            nodes[movedUrl] = [route("SG-01"), route("JP-VIP-01")]
            subscribeHandler.routeNodes = nodes
            subscribeHandler.subscriptions = [sub("22", urlB), sub("11", movedUrl)]
            compare(page.nodePickerGroup, "vip")
            compare(messages, [])

            // A leaves the list: the picker closes with the verify-failed message.
            subscribeHandler.subscriptions = [sub("22", urlB)]
            verify(!page.nodePickerOpen)
            compare(messages.length, 1)
            compare(messages[0].split("|")[0], "Could not verify subscription")

            // Signed out while open: closes without a message.
            subscribeHandler.subscriptions = [sub("22", urlB), sub("11", movedUrl)]
            openPicker(page, 1)
            auth.isLoggedIn = false
            verify(!page.nodePickerOpen)
            compare(messages.length, 1)
        }

        // Choices ---------------------------------------------------------------------------

        function test_liveSwitchBlocksAndShieldsInput() {
            setUpSubscriptions()
            connectTo(urlA, "11", "JP-VIP-01")
            service.proxyTags = ["JP-VIP-01", "US-VIP-01", "HK-Res-1", "SG-01"]
            service.selectionDelayMs = root.switchWaitBoundMs
            service.setResult("selectProxy", false)
            const page = createPage()
            openPicker(page, 0)
            const shield = findChild(page, "routeSwitchInputShield")
            verify(!shield.visible && !shield.enabled)
            verify(rowFor(page, "JP-VIP-01").isActiveNode)

            let during = null
            duringSwitch.action = function () {
                during = {
                    inProgress: page.routeSwitchInProgress,
                    shield: shield.visible && shield.enabled,
                    second: page.switchConnectedRoute("SG-01", false)
                }
                // Presses anywhere on the picker are swallowed.
                mouseClick(findChild(page, "nodePickerBackButton"))
                mouseClick(findChild(page, "autoRouteRow"))
                during.openAfterClicks = page.nodePickerOpen
            }
            mouseClick(rowFor(page, "US-VIP-01"))
            verify(during, "the switch did not wait in a nested event loop")
            verify(during.inProgress)
            verify(during.shield)
            compare(during.second, false)
            verify(during.openAfterClicks)
            compare(service.callCount("selectProxy"), 1, "a second request reached the service")
            compare(service.callCount("selectProxyAuto"), 0)
            compare(service.lastArguments("selectProxy"), ["US-VIP-01"])

            // Failed while still connected: recorded, reported once, picker stays open.
            verify(!page.routeSwitchInProgress)
            verify(!shield.visible && !shield.enabled)
            verify(page.nodePickerOpen)
            compare(service.lastArguments("recordConnectionFailurePopup"),
                    ["connected_route_switch", "route_switch_failed"])
            compare(service.callCount("recordConnectionFailurePopup"), 1)
            compare(messages, ["Connection failed|" + Translations.t("vpn_connection_failed_message")])
            compare(flashes, [])
            compare(service.selectedProxy, "JP-VIP-01")
        }

        function test_liveSwitchSuccess() {
            setUpSubscriptions()
            subscribeHandler.subscriptions = [sub("22", urlB), sub("11", urlA)]
            connectTo(urlA, "11", "JP-VIP-01")
            service.proxyTags = ["JP-VIP-01", "US-VIP-01", "HK-Res-1", "SG-01"]
            service.selectionDelayMs = root.switchWaitBoundMs
            const page = createPage()
            openPicker(page, 1)
            // A refresh lands during the wait and moves the subscription to index 0: the picker
            // follows it, and the flash goes to the card of its new index.
            duringSwitch.action = function () {
                subscribeHandler.subscriptions = [sub("11", urlA), sub("22", urlB)]
            }
            mouseClick(rowFor(page, "US-VIP-01"))
            compare(subscribeHandler.lastArguments("randomAvailableTagForCluster"),
                    [1, "US::vip", service.proxyTags])
            compare(service.lastArguments("selectProxy"), ["US-VIP-01"])
            compare(page.nodePickerSubscriptionIndex, 0)
            compare(flashes, [0])
            verify(!page.nodePickerOpen)
            compare(messages, [])
            compare(service.callCount("recordConnectionFailurePopup"), 0)
        }

        function test_liveSwitchFailureAfterConnectionDroppedIsSilent() {
            setUpSubscriptions()
            connectTo(urlA, "11", "JP-VIP-01")
            service.proxyTags = ["JP-VIP-01", "US-VIP-01"]
            service.setResult("selectProxyAuto", false)
            service.selectionDelayMs = root.switchWaitBoundMs
            const page = createPage()
            openPicker(page, 0)
            duringSwitch.action = function () { service.isConnected = false }
            compare(page.switchConnectedRoute("US-VIP-01", true), false)
            compare(service.callCount("selectProxyAuto"), 1)
            compare(service.callCount("recordConnectionFailurePopup"), 0)
            compare(messages, [])
            service.isConnected = true
            service.connectionTransitionActive = true
            compare(page.switchConnectedRoute("US-VIP-01", false), false)
            compare(service.callCount("selectProxy"), 0)
        }

        function test_choiceWhileDisconnectedStagesThenConnects() {
            setUpSubscriptions()
            const page = createPage()
            openPicker(page, 0)
            mouseClick(rowFor(page, "US-VIP-01"))
            verify(!page.nodePickerOpen)
            compare(subscribeHandler.lastArguments("randomTagForCluster"), [0, "US::vip"])
            const staged = service.calls.filter(function (c) {
                return c.method === "selectSubscriptionRoute" || c.method === "ToggleConnection"
            })
            compare(staged.length, 3)
            compare(staged[0].arguments, [urlA, "US-VIP-01", false])
            compare(staged[1].arguments, [urlA, "US-VIP-01", false])
            compare(staged[2].method, "ToggleConnection")
        }

        function test_stagingRefusedAndCleanupPending() {
            setUpSubscriptions()
            const page = createPage()
            openPicker(page, 0)
            service.setResult("selectSubscriptionRoute", false)
            mouseClick(rowFor(page, "US-VIP-01"))
            verify(!page.nodePickerOpen)
            compare(messages, ["No route available|" + Translations.t("no_available_route_message")])
            compare(service.callCount("ToggleConnection"), 0)

            service.setResult("selectSubscriptionRoute", true)
            service.connectionCleanupRequired = true
            openPicker(page, 0)
            mouseClick(rowFor(page, "US-VIP-01"))
            verify(!page.nodePickerOpen)
            compare(service.lastArguments("forceDisconnect"), ["cleanup_retry"])
            compare(service.callCount("selectSubscriptionRoute"), 1)
        }

        function test_rowRefusals() {
            setUpSubscriptions()
            const nodes = subscribeHandler.routeNodes
            nodes[urlB] = [route("DE-VIP-01", false), route("GB-02")]
            subscribeHandler.routeNodes = nodes
            connectTo(urlA, "11", "JP-VIP-01")
            service.proxyTags = ["JP-VIP-01"]
            const page = createPage()

            // Browsing B while A is connected: a locked row still opens the upgrade dialog.
            openPicker(page, 1)
            const locked = rowFor(page, "DE-VIP-01")
            compare(findChild(locked, "nodePickerRowContent").opacity, 0.46)
            verify(String(findChild(locked, "nodePickerTrailing").source).indexOf("lock.svg") >= 0)
            mouseClick(locked)
            verify(findChild(page, "vipUpgradeDialog").opened)
            findChild(page, "vipUpgradeDialog").close()
            verify(page.nodePickerOpen)
            mouseClick(findChild(page, "routeGroupTab-standard"))
            mouseClick(rowFor(page, "GB-02"))
            compare(messages, ["Different subscription|" + Translations.t("different_subscription_msg")])
            verify(page.nodePickerOpen)
            mouseClick(findChild(page, "autoRouteRow"))
            compare(messages.length, 2)
            verify(page.nodePickerOpen)

            // The active row of A closes without a draw, even without traffic left.
            subscribeHandler.subscriptions = [sub("11", urlA, "vip", { has_remaining_traffic: false }),
                                              sub("22", urlB)]
            page.closeNodePicker()
            openPicker(page, 0)
            const active = rowFor(page, "JP-VIP-01")
            verify(findChild(active, "nodePickerCheck").visible)
            compare(active.color, Theme.activeBackgroundColor)
            mouseClick(active)
            verify(!page.nodePickerOpen)
            compare(subscribeHandler.callCount("randomAvailableTagForCluster"), 0)

            // Another row without traffic: the no-traffic dialog, and the picker closes.
            service.proxyTags = ["JP-VIP-01", "US-VIP-01"]
            openPicker(page, 0)
            mouseClick(rowFor(page, "US-VIP-01"))
            verify(findChild(page, "noRemainingTrafficDialog").opened)
            verify(!page.nodePickerOpen)
            compare(service.callCount("selectProxy"), 0)
        }

        // In the smallest window the automatic route's subtitle takes a second line, whole,
        // and the row grows to hold it.
        function test_autoSubtitleWrapsWhenNarrow() {
            setUpSubscriptions()
            const page = createPage()
            page.width = 336
            openPicker(page, 0)
            const row = findChild(page, "autoRouteRow")
            const subtitle = findChild(row, "autoRouteSubtitle")
            tryVerify(function () { return subtitle.lineCount === 2 }, 3000,
                      "the subtitle in " + subtitle.width + " px")
            verify(!subtitle.truncated)
            const bottom = subtitle.mapToItem(row, 0, subtitle.height).y
            verify(bottom <= row.height, "the row cuts the subtitle: " + bottom + " > " + row.height)
        }

        function test_autoRouteRow() {
            setUpSubscriptions()
            connectTo(urlA, "11", "JP-VIP-01", true)
            service.proxyTags = ["JP-VIP-01", "US-VIP-01"]
            const page = createPage()
            openPicker(page, 0)
            const row = findChild(page, "autoRouteRow")
            verify(row.isActive)
            verify(findChild(row, "autoRouteCheck").visible)
            verify(!findChild(row, "autoRouteChevron").visible)
            compare(rowFor(page, "JP-VIP-01").isActiveNode, false, "no row is active on auto")
            mouseClick(row)
            verify(!page.nodePickerOpen)
            compare(subscribeHandler.callCount("randomAvailableTagForSubscription"), 0)

            // Manual route in force: draws from the running tags and switches in place.
            service.autoRoute = false
            subscribeHandler.setResult("randomAvailableTagForSubscription", "US-VIP-01")
            openPicker(page, 0)
            verify(!row.isActive)
            mouseClick(row)
            compare(subscribeHandler.lastArguments("randomAvailableTagForSubscription"),
                    [0, service.proxyTags])
            compare(service.lastArguments("selectProxyAuto"), ["US-VIP-01"])
            verify(service.autoRoute)
            verify(!page.nodePickerOpen)

            // Nothing connected: a draw from the whole pool, staged as automatic.
            service.isConnected = false
            subscribeHandler.setResult("randomTagForSubscription", "US-VIP-01")
            openPicker(page, 0)
            verify(row.visible)
            mouseClick(row)
            compare(service.lastArguments("selectSubscriptionRoute"), [urlA, "US-VIP-01", true])
            verify(!page.nodePickerOpen)
            tryCompare(findChild(page, "nodePickerPage"), "opacity", 0)
            service.clearCalls()

            // An empty pool where the plan's routes connect (they all lie in named groups, so the
            // plan goes on its first route): the automatic route is not offered.
            subscribeHandler.setResult("randomTagForSubscription", "")
            openPicker(page, 0)
            verify(!row.visible)
            compare(findChild(page, "routeGroupTabs").visible, true)
            page.closeNodePicker()

            // No route connects at all: the row stays, and its click says why.
            subscribeHandler.setResult("hasAvailableRouteForSubscription", false)
            openPicker(page, 0)
            verify(row.visible)
            // Shown again: the column lays the row out before it can take a click.
            waitForItemPolished(row.parent)
            mouseClick(row)
            compare(messages, ["No route available|" + Translations.t("no_available_route_message")])
            verify(!page.nodePickerOpen)
            compare(service.callCount("selectSubscriptionRoute"), 0)
        }

        function test_freeTier() {
            setUpSubscriptions("free")
            const nodes = subscribeHandler.routeNodes
            nodes[urlA] = standardRoutes().map(function (n) { n.enabled = false; return n })
            subscribeHandler.routeNodes = nodes
            subscribeHandler.setResult("randomTagForSubscription", "JP-FREE-1")
            const page = createPage()
            openPicker(page, 0)
            compare(findChild(page, "autoRouteTitle").text, "Free Route")
            mouseClick(findChild(page, "autoRouteRow"))
            compare(service.lastArguments("selectSubscriptionRoute"), [urlA, "JP-FREE-1", true])
            compare(service.callCount("ToggleConnection"), 1)
        }

        function test_rowLook_data() {
            return [
                { tag: "plain", enabled: true, active: false, name: "textColor", weight: "bodyFontWeight",
                  globe: "iconColor", trailing: "chevron-right.svg", trailingTint: "mutedTextColor",
                  opacity: 1.0 },
                { tag: "active", enabled: true, active: true, name: "accentColor",
                  weight: "emphasisFontWeight", globe: "accentColor", trailing: "", opacity: 1.0 },
                { tag: "locked", enabled: false, active: false, name: "subtleTextColor",
                  weight: "bodyFontWeight", globe: "iconDisabledColor", trailing: "lock.svg",
                  trailingTint: "iconDisabledColor", opacity: 0.46 },
                { tag: "locked and active", enabled: false, active: true, name: "subtleTextColor",
                  weight: "emphasisFontWeight", globe: "iconDisabledColor", trailing: "",
                  opacity: 0.46 }
            ]
        }

        // A route without a country code, so that the globe shows its tint.
        function test_rowLook(data) {
            const nodes = {}
            nodes[urlA] = [route("Mars-VIP-1", data.enabled), route("JP-VIP-01", data.enabled)]
            subscribeHandler.routeNodes = nodes
            subscribeHandler.subscriptions = [sub("11", urlA, data.enabled ? "vip" : "free")]
            connectTo(urlA, "11", data.active ? "Mars-VIP-7" : "JP-VIP-01")
            service.proxyTags = ["Mars-VIP-7", "JP-VIP-01"]
            const page = createPage()
            openPicker(page, 0)
            const row = rowFor(page, "Mars-VIP-1")
            compare(row.isActiveNode, data.active)
            compare(row.color, data.active ? Theme.activeBackgroundColor : Qt.color("transparent"))
            compare(findChild(row, "nodePickerRowContent").opacity, data.opacity)
            const name = findChild(row, "nodePickerName")
            compare(name.text, "Mars")
            compare(name.color, Theme[data.name])
            compare(name.font.weight, Theme[data.weight])
            verify(!findChild(row, "nodePickerFlagImage").visible)
            compare(findChild(row, "nodePickerGlobe").tint, Theme[data.globe])
            compare(findChild(row, "nodePickerCheck").visible, data.active)
            const trailing = findChild(row, "nodePickerTrailing")
            compare(trailing.visible, data.trailing !== "")
            if (data.trailing !== "") {
                verify(String(trailing.source).indexOf(data.trailing) >= 0)
                compare(trailing.tint, Theme[data.trailingTint])
            }
            const flagged = rowFor(page, "JP-VIP-01")
            verify(findChild(flagged, "nodePickerFlagImage").visible)
            verify(!findChild(flagged, "nodePickerGlobe").visible)
            if (!data.enabled) {
                // Locked rows ask for an upgrade, active or not.
                mouseClick(row)
                verify(findChild(page, "vipUpgradeDialog").opened)
                verify(page.nodePickerOpen)
                findChild(page, "vipUpgradeDialog").close()
            }
        }

        // Tab strip scrolling ------------------------------------------------------------

        function overflowingPage() {
            const tags = ["JP-VIP-01", "US-Alpha-1", "US-Bravo-1", "US-Charlie-1", "US-Delta-1",
                          "US-Echo-1", "US-Foxtrot-1", "SG-01"]
            const nodes = {}
            nodes[urlA] = tags.map(function (t) { return route(t) })
            // Enough rows of the VIP tab for the list to scroll.
            for (const code of ["AA", "AB", "AC", "AD", "AE", "AF", "AG", "AH", "AI", "AJ", "AK", "AL"])
                nodes[urlA].push(route(code + "-VIP-01"))
            subscribeHandler.routeNodes = nodes
            subscribeHandler.subscriptions = [sub("11", urlA)]
            const page = createPage()
            openPicker(page, 0)
            return page
        }

        function test_wheelScrollsOnlyTheStrip() {
            const page = overflowingPage()
            const bar = findChild(page, "routeGroupTabsBar")
            const strip = findChild(page, "routeGroupTabs")
            const list = findChild(page, "routeCountryList")
            verify(bar.hasOverflow)
            compare(strip.anchors.leftMargin, 50)
            const maxX = strip.contentWidth - strip.width
            verify(maxX > 100)
            list.contentY = 40
            const listY = list.contentY
            strip.contentX = maxX
            mouseWheel(strip, strip.width / 2, strip.height / 2, 0, 120)
            compare(strip.contentX, maxX - 60)
            compare(list.contentY, listY, "the route list scrolled with the strip")
            mouseWheel(strip, strip.width / 2, strip.height / 2, -240, 0)
            compare(strip.contentX, maxX, "horizontal delta first, clamped at the end")
            mouseWheel(strip, strip.width / 2, strip.height / 2, 0, 0)
            compare(strip.contentX, maxX)
        }

        function test_scrollButtons() {
            const page = overflowingPage()
            const strip = findChild(page, "routeGroupTabs")
            const previous = findChild(page, "routeGroupsPrevious")
            const next = findChild(page, "routeGroupsNext")
            compare(strip.contentX, 0)
            verify(previous.visible && next.visible)
            verify(!previous.enabled)
            verify(next.enabled)
            mouseClick(next)
            const step = Math.max(80, 0.75 * strip.width)
            compare(strip.contentX, Math.min(step, strip.contentWidth - strip.width))
            verify(previous.enabled)
            for (let i = 0; i < 10; ++i)
                mouseClick(next)
            compare(strip.contentX, strip.contentWidth - strip.width)
            verify(!next.enabled)
            mouseClick(previous)
            compare(strip.contentX, Math.max(0, strip.contentWidth - strip.width - step))

            // Tab meets the buttons where they stand: previous, the tabs, then next.
            strip.contentX = (strip.contentWidth - strip.width) / 2
            verify(previous.enabled && next.enabled)
            const afterPrevious = previous.nextItemInFocusChain(true)
            const beforeNext = next.nextItemInFocusChain(false)
            verify(String(afterPrevious.objectName).startsWith("routeGroupTab-"),
                   "after previous: " + afterPrevious.objectName)
            verify(String(beforeNext.objectName).startsWith("routeGroupTab-"),
                   "before next: " + beforeNext.objectName)

            // A click on a tab that sticks out on the right scrolls only as far as needed.
            strip.contentX = 0
            let partial = null
            for (const group of page.nodePickerGroups) {
                const tab = findChild(page, "routeGroupTab-" + group.section)
                if (tab.x < strip.width - 4 && tab.x + tab.width > strip.width)
                    partial = tab
            }
            verify(partial, "no tab across the right edge")
            mouseClick(partial, (strip.width - partial.x) / 2, partial.height / 2)
            compare(page.nodePickerGroup, partial.modelData.section)
            tryCompare(strip, "contentX", partial.x + partial.width - strip.width)

            // A tab chosen off screen is brought into view after the layout settles.
            page.nodePickerGroup = "standard"
            tryCompare(strip, "contentX", strip.contentWidth - strip.width)
            page.nodePickerGroup = "vip"
            tryCompare(strip, "contentX", 0)
        }

        function test_keyboardFocusCentresTab() {
            const page = overflowingPage()
            const strip = findChild(page, "routeGroupTabs")
            const tab = findChild(page, "routeGroupTab-group:delta")
            tab.forceActiveFocus(Qt.TabFocusReason)
            verify(tab.visualFocus)
            const maxX = strip.contentWidth - strip.width
            const expected = Math.min(Math.max(tab.x - Math.max(0, strip.width - tab.width) / 2, 0), maxX)
            compare(strip.contentX, expected)
        }

        // The picker takes the keyboard as a click opens it: rows show the focus ring when Tab
        // reaches them, and Escape closes it from wherever the focus is inside.
        function test_keyboardInThePicker() {
            setUpSubscriptions()
            const page = createPage()
            const entry = findChild(page, "nodeSelectorButton")
            const openByClick = function () {
                tryVerify(function () { return entry.visible && entry.enabled })
                mouseClick(entry)
                verify(page.nodePickerOpen)
                tryCompare(findChild(page, "nodePickerPage"), "x", 0)
            }
            openByClick()
            const back = findChild(page, "nodePickerBackButton")
            tryVerify(function () { return back.activeFocus }, 3000,
                      "the opened picker does not take the keyboard")
            verify(!findChild(back, "focusRing").visible, "a ring without a key")
            keyClick(Qt.Key_Escape)
            verify(!page.nodePickerOpen)

            openByClick()
            const row = rowFor(page, "JP-VIP-01")
            row.forceActiveFocus(Qt.TabFocusReason)
            verify(findChild(row, "focusRing").visible, "no ring on the focused row")
            verify(!findChild(rowFor(page, "US-VIP-01"), "focusRing").visible)
            keyClick(Qt.Key_Escape)
            verify(!page.nodePickerOpen)
        }

        // Look -----------------------------------------------------------------------------

        function test_openAndCloseMotion() {
            setUpSubscriptions()
            const page = createPage()
            compare(findChild(page, "nodePickerPage"), null, "made before its first opening")
            userTime.byClick(function () {
                page.openNodePicker(0, subscribeHandler.getSubscription(0).url)
            })
            const picker = findChild(page, "nodePickerPage")
            verify(picker.opacity < 1 && picker.x > 0, "the first opening did not slide in")
            tryCompare(picker, "opacity", 1)
            tryCompare(picker, "x", 0)
            verify(picker.enabled)
            mouseClick(findChild(page, "nodePickerBackButton"))
            verify(!page.nodePickerOpen)
            verify(!picker.enabled)
            verify(picker.visible, "the page vanished before fading out")
            tryCompare(picker, "visible", false)
            tryCompare(picker, "x", page.width * 0.08)
        }

        function test_screenshots() {
            setUpSubscriptions()
            subscriptionPresentation.groups = {
                res: { emoji: "🏠", color: { light: "#8E44AD", dark: "#C39BD3" } }
            }
            connectTo(urlA, "11", "JP-VIP-01")
            service.proxyTags = ["JP-VIP-01", "US-VIP-01", "HK-Res-1", "SG-01"]
            const page = createPage()
            openPicker(page, 0)
            for (const dark of [false, true]) {
                Theme.darkMode = dark
                waitForRendering(page)
                const image = grabImage(page)
                const name = dark ? "routePicker-dark.png" : "routePicker-light.png"
                image.save(testHarness.screenshotPath(name))
                verify(testHarness.fileExists(testHarness.screenshotPath(name)))
                // The picker is opaque: its background, not the page beneath.
                compare(String(image.pixel(page.width - 4, page.height - 4)),
                        String(Theme.contentBackgroundColor))
            }
        }
    }
}
