import QtQuick
import QtTest
import appclient

// Every overlay of the main window holds the keyboard while it is open, as a user meets it at
// the smallest window: Tab and Shift+Tab go round its own controls only, each drawing its focus
// ring; Escape closes it from anywhere in it; and the keyboard goes back to the control that
// opened it, ring and all when a key opened it. Each opening starts at its default, ringed when
// a key opened it; one that opens by itself answers no key until the user moves into it.
TestCase {
    id: testCase
    name: "OverlayKeyboard"
    when: windowShown

    Component {
        id: mainComponent
        Main {}
    }

    Component {
        id: keyOpenerComponent
        Item {
            property var action
            Keys.onReturnPressed: action()
        }
    }

    // Runs `action` as a control's Return does: an overlay it opens is opened by the user's key.
    function byKey(win, action) {
        const opener = createTemporaryObject(keyOpenerComponent, win.contentItem,
                                             { action: action })
        opener.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Return)
    }

    // Lets the keys pressed so far be handled: what opens now opens by itself.
    function settle() {
        wait(0)
    }

    // The user pauses, looking at what is on screen: a burst of typing has ended once a second
    // has passed without a key, and what was shown has been seen for that second.
    function pause() {
        verify(userTime.pass(1100), "what was on screen was not drawn")
    }

    readonly property string planUrl: "https://198.51.100.7/api/subscribe?token=t1"

    function init() {
        versionChecker.isChecking = false
        versionChecker.checked = false
        versionChecker.updateRequired = false
        versionChecker.canUseApp = false
        versionChecker.updateAvailable = false
        versionChecker.downloadUrl = ""
        versionChecker.updateUrl = ""
        versionChecker.latestCheckSucceeded = false
        versionChecker.metadataFetchSucceeded = false
        versionChecker.checkCooldownRemaining = 0
        versionChecker.clearCalls()
        auth.resetFake()
        auth.isInitializing = false
        trayHandler.available = true
        trayHandler.closeBehavior = "ask"
        trayHandler.clearCalls()
        announcement.popupAnnouncements = []
        announcement.pageAnnouncements = []
        announcement.hasFetchedPageAnnouncements = false
        appUpdater.state = "idle"
        appUpdater.errorKey = ""
        appUpdater.clearCalls()
        service.isConnected = false
        service.isConnecting = false
        service.connectionTransitionActive = false
        service.connectionCleanupRequired = false
        service.hasPrivileges = true
        appConfig.tunEnabled = false
        service.clearCalls()
        subscribeHandler.isLoading = false
        subscribeHandler.hasFetchedNodes = false
        subscribeHandler.setResult("fetchNodes", true)
        subscribeHandler.setResult("connectionUsabilityIssueForSubscription", "")
        subscribeHandler.setResult("hasAvailableRouteForSubscription", true)
        subscribeHandler.setResult("randomTagForSubscription", "JP-VIP-01")
        subscribeHandler.rememberedRoutes = ({})
        subscriptionPresentation.groups = ({})
        store.failures = {}
        store.hasPurchaseEligibility = true
        store.hasStoreData = true
        store.paymentMethods = [{ "id": 2, "platform": "alipay", "name": "Alipay" },
                                { "id": 3, "platform": "crypto", "name": "USDT" }]
        store.plans = [{
            "id": 2, "name": "VIP Monthly", "unit_price": 19.99, "unit_time": "Month",
            "show": true, "sell": true, "quantities": [1], "traffic": 0, "device_limit": 3,
            "price_options": [{ "quantity": 1, "original_price": 19.99, "total_price": 19.99 }]
        }]
        store.quote = { "price": 19.99, "amount": 19.99, "coupon_discount": 0 }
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

    function plan() {
        return {
            "id": 1, "id_string": "1", "name": "Gold", "tier": "vip", "url": planUrl,
            "has_remaining_traffic": true, "traffic": 1073741824, "download": 0, "upload": 0,
            "can_reset_traffic": true, "expire_time": Date.now() + 20 * 86400000,
            "reset_time": Date.now() + 5 * 86400000, "subscribe_id": 2
        }
    }

    // The window at 360 x 560, its start-up over, signed in with one plan whose routes fill two
    // groups (one of them locked), on the connect page, holding the keyboard.
    function openWindow() {
        auth.isLoggedIn = true
        const nodes = {}
        nodes[planUrl] = [route("JP-VIP-01"), route("US-VIP-01", false), route("SG-01")]
        subscribeHandler.routeNodes = nodes
        subscribeHandler.subscriptions = [plan()]
        subscribeHandler.hasFetchedNodes = true
        const win = createTemporaryObject(mainComponent, testCase,
                                          { desktopAvailableContentSize: Qt.size(1920, 1040) })
        verify(win, "Main could not be created")
        win.width = 360
        win.height = 560
        versionChecker.checked = true
        versionChecker.canUseApp = true
        versionChecker.checkFinished(false)
        const curtain = findChild(win, "loadingOverlay")
        tryVerify(function () { return !curtain.active }, 5000, "the start-up curtain stayed")
        // What lies beneath is seen once a frame without the curtain is on screen.
        verify(testHarness.waitForPresentation(win), "no frame without the curtain")
        // Delegates are found through the page, not the window.
        const page = findChild(win, "subscriptionsPage")
        tryVerify(function () { return shown(findChild(page, "nodeSelectorButton")) }, 5000,
                  "the connect page did not show")
        win.requestActivate()
        tryVerify(function () { return win.active && win.activeFocusItem !== null }, 5000,
                  "the window did not take the keyboard")
        return win
    }

    function shown(item) {
        for (let up = item; up; up = up.parent) {
            if (!up.visible)
                return false
        }
        return !!item
    }

    function within(outer, item) {
        for (let up = item; up; up = up.parent) {
            if (up === outer)
                return true
        }
        return false
    }

    function nameOf(item) {
        return item ? (item.objectName || String(item)) : "nothing"
    }

    // The mark of keyboard focus: the focus ring, or a text field's focus border.
    function ringShown(item) {
        const ring = findChild(item, "focusRing")
        if (ring)
            return ring.visible && ring.border.width > 0
        return !!item.background && !!item.background.border
                && item.background.border.width >= Theme.focusRingWidth
    }

    // Waits until the keyboard is inside `area` (on a control, not the overlay itself).
    function keyboardIn(win, area, label) {
        tryVerify(function () {
            const item = win.activeFocusItem
            return item && item !== area && within(area, item) && item.activeFocusOnTab
        }, 3000, label + ": the keyboard stayed on " + nameOf(win.activeFocusItem))
    }

    // Walks the Tab cycle from the control that has the keyboard: every stop lies in `area`, is
    // shown and draws its ring, and Tab comes round to the first; Shift+Tab walks the same
    // stops backwards. A first control without its ring is ringed by the first Tab, which stays
    // there. Returns the stops' names.
    function walkCycle(win, area, label) {
        const stops = [win.activeFocusItem]
        if (!ringShown(stops[0])) {
            keyClick(Qt.Key_Tab)
            compare(win.activeFocusItem, stops[0], label + ": the first Tab left "
                    + nameOf(stops[0]) + " for " + nameOf(win.activeFocusItem))
            verify(ringShown(stops[0]), label + ": the first Tab drew no ring on "
                   + nameOf(stops[0]))
        }
        for (let i = 0; i < 40; ++i) {
            keyClick(Qt.Key_Tab)
            const item = win.activeFocusItem
            verify(item && within(area, item), label + ": Tab left the overlay for "
                   + nameOf(item) + " after " + stops.map(nameOf).join(", "))
            verify(shown(item), label + ": " + nameOf(item) + " is focused unseen")
            verify(ringShown(item), label + ": no ring on " + nameOf(item))
            if (item === stops[0])
                break
            stops.push(item)
        }
        compare(win.activeFocusItem, stops[0], label + ": Tab did not come round")
        for (let i = stops.length - 1; i >= 0; --i) {
            keyClick(Qt.Key_Backtab)
            compare(win.activeFocusItem, stops[i], label + ": Shift+Tab to " + nameOf(stops[i]))
            verify(ringShown(stops[i]), label + ": no ring on " + nameOf(stops[i]))
        }
        return stops.map(nameOf)
    }

    // Tab from the window's start to `item`, which then has the keyboard and its ring.
    function tabTo(win, item) {
        for (let i = 0; i < 12 && !item.activeFocus; ++i)
            keyClick(Qt.Key_Tab)
        verify(item.activeFocus && ringShown(item), nameOf(item) + " not reached by Tab")
    }

    // A list or repeater makes its rows a turn after its model or size changes (a list on its
    // next polish): wait for the row rather than take the null of a lookup made too soon.
    function made(area, name) {
        let item = null
        tryVerify(function () { return (item = findChild(area, name)) !== null }, 3000,
                  name + " was never made")
        return item
    }

    function popupNamed(win, name) {
        let popup = null
        tryVerify(function () {
            popup = findChild(win, name)
            return popup && popup.opened
        }, 3000, name + " did not open")
        return popup
    }

    function closed(overlay) {
        return !overlay.visible
    }

    // The keys rest on the page: on its place for them (or its section's), where no key acts.
    function restsOn(win, page) {
        const item = win.activeFocusItem
        return !!item && item.objectName === "focusHome"
                && (within(page, item) || within(item.parent, page))
    }

    // Waits until the keys rest on the overlay itself (no control in it has them) and the user
    // sees it: a key pressed before its first frame is on screen is not its own.
    function keysRestOn(win, area, label) {
        tryVerify(function () { return win.activeFocusItem === area }, 3000,
                  label + ": the keyboard is on " + nameOf(win.activeFocusItem))
        verify(testHarness.waitForPresentation(win), label + ": no frame was presented")
    }

    // ---- Pages over pages -----------------------------------------------------------------

    // The route picker: it keeps Tab among its own controls (back, automatic route, group tabs,
    // routes) and off the connect page beneath; Escape closes it from inside or out, and the
    // keyboard goes back to the route entry.
    function test_routePicker() {
        const win = openWindow()
        const page = findChild(win, "subscriptionsPage")
        const picker = function () { return findChild(page, "nodePickerPage") }
        const entry = findChild(page, "nodeSelectorButton")

        // Opened by a click: the keyboard goes in without a ring, and Tab or Escape from
        // outside the picker still act on the picker only.
        const list = findChild(page, "subscriptionCardsList")
        list.contentY = list.originY + list.contentHeight - list.height
        waitForItemPolished(list)
        mouseClick(entry)
        tryVerify(function () { return page.nodePickerOpen })
        keyboardIn(win, picker(), "picker by click")
        compare(nameOf(win.activeFocusItem), "nodePickerBackButton")
        verify(!ringShown(win.activeFocusItem), "a click drew the ring")
        keyClick(Qt.Key_Tab)
        compare(nameOf(win.activeFocusItem), "nodePickerBackButton", "the first Tab moved on")
        verify(ringShown(win.activeFocusItem), "the first Tab drew no ring")
        const menuButton = findChild(win, "menuButton")
        menuButton.forceActiveFocus(Qt.MouseFocusReason)
        keyClick(Qt.Key_Tab)
        verify(within(picker(), win.activeFocusItem), "Tab from outside went beneath the picker")
        menuButton.forceActiveFocus(Qt.MouseFocusReason)
        keyClick(Qt.Key_Escape)
        verify(!page.nodePickerOpen, "Escape from outside left the picker open")

        // Opened by a key: the ring goes with the keyboard.
        tabTo(win, entry)
        keyClick(Qt.Key_Return)
        tryVerify(function () { return page.nodePickerOpen })
        keyboardIn(win, picker(), "picker")
        compare(nameOf(win.activeFocusItem), "nodePickerBackButton")
        verify(ringShown(win.activeFocusItem), "opened by a key, no ring on the first control")
        const stops = walkCycle(win, picker(), "picker")
        compare(stops.slice(0, 2), ["nodePickerBackButton", "autoRouteRow"])
        verify(stops.indexOf("routeGroupTab-vip") > 0 && stops.indexOf("routeGroupTab-standard") > 0,
               stops.join(", "))
        // Space on a stop acts there, never beneath: no connection, no store.
        const tab = findChild(picker(), "routeGroupTab-standard")
        tab.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Space)
        compare(page.nodePickerGroup, "standard")
        compare(service.callCount("ToggleConnection"), 0)
        compare(findChild(win, "mainContent").currentSection, 0)

        keyClick(Qt.Key_Escape)
        verify(!page.nodePickerOpen, "Escape from a group tab left the picker open")
        tryVerify(function () { return entry.activeFocus && ringShown(entry) }, 3000,
                  "the keyboard did not come back to the route entry")
    }

    // A control beneath the open picker that takes the keyboard by itself (not by a click) gives
    // it back to the picker's control that had it, before a key can act on it; the same from the
    // picker's own opener.
    function test_pickerKeepsTheKeyboard_data() {
        return [{ tag: "power button", name: "powerButton" },
                { tag: "route entry", name: "nodeSelectorButton" }]
    }

    function test_pickerKeepsTheKeyboard(data) {
        const win = openWindow()
        const page = findChild(win, "subscriptionsPage")
        tabTo(win, findChild(page, "nodeSelectorButton"))
        keyClick(Qt.Key_Return)
        const picker = findChild(page, "nodePickerPage")
        keyboardIn(win, picker, "picker")
        keyClick(Qt.Key_Tab)
        const stop = win.activeFocusItem
        compare(nameOf(stop), "autoRouteRow")
        findChild(page, data.name).forceActiveFocus(Qt.OtherFocusReason)
        tryVerify(function () { return stop.activeFocus }, 3000,
                  "the keyboard stayed on " + nameOf(win.activeFocusItem))
        keyClick(Qt.Key_Tab)
        verify(within(picker, win.activeFocusItem), nameOf(win.activeFocusItem))
        compare(service.callCount("ToggleConnection"), 0)
        verify(page.nodePickerOpen)
    }

    // A prompt over the picker: the locked route opens it by keyboard; it holds the keyboard
    // (Cancel, Go to store) and gives it back to the route, in the picker that is still open.
    function test_promptOverThePicker() {
        const win = openWindow()
        const page = findChild(win, "subscriptionsPage")
        tabTo(win, findChild(page, "nodeSelectorButton"))
        keyClick(Qt.Key_Space)
        const picker = findChild(page, "nodePickerPage")
        keyboardIn(win, picker, "picker")
        const locked = made(picker, "nodePickerRow-" + route("US-VIP-01").name)
        for (let i = 0; i < 12 && !locked.activeFocus; ++i)
            keyClick(Qt.Key_Tab)
        verify(locked.activeFocus, "Tab did not reach " + nameOf(locked))
        keyClick(Qt.Key_Return)
        const prompt = popupNamed(win, "vipUpgradeDialog")
        keyboardIn(win, prompt.contentItem.parent, "prompt")
        compare(nameOf(win.activeFocusItem), "vipUpgradeStoreButton")
        compare(walkCycle(win, prompt.contentItem.parent, "prompt"),
                ["vipUpgradeStoreButton", "vipUpgradeCancelButton"])
        keyClick(Qt.Key_Escape)
        tryVerify(function () { return closed(prompt) })
        verify(page.nodePickerOpen, "Escape on the prompt closed the picker too")
        tryVerify(function () { return locked.activeFocus && ringShown(locked) }, 3000,
                  "the keyboard did not come back to the locked route")
    }

    // The side menu: the same rules, over the window (tst_connectWindow walks its entries).
    function test_sideMenu() {
        const win = openWindow()
        const button = findChild(win, "menuButton")
        tabTo(win, button)
        keyClick(Qt.Key_Return)
        const menu = findChild(win, "menuPage")
        tryVerify(function () { return menu && findChild(menu, "closeButton").activeFocus })
        walkCycle(win, menu, "menu")
        // From the middle of the menu.
        findChild(menu, "rewardButton").forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Escape)
        tryVerify(function () { return !findChild(win, "mainContent").showingMenu })
        tryVerify(function () { return button.activeFocus && ringShown(button) })
    }

    // ---- Dialogs --------------------------------------------------------------------------

    // A notice that opens by itself while the power button has the keyboard: the keys rest on
    // the notice, where Return and Space press nothing, in it or beneath it; Tab rings OK,
    // Return presses it, and the power button has the keyboard back.
    function test_messageDialog() {
        const win = openWindow()
        const power = findChild(findChild(win, "subscriptionsPage"), "powerButton")
        tabTo(win, power)
        settle()
        win.showMessage("Administrator privileges required", "Text")
        const dialog = popupNamed(win, "messageDialog")
        // At the smallest window a long title wraps instead of losing its end.
        const title = findChild(dialog.contentItem, "messageTitleText")
        tryVerify(function () { return title.lineCount === 2 }, 3000,
                  "the title in " + title.width + " px")
        verify(!title.truncated)
        keysRestOn(win, dialog.contentItem.parent, "message")
        keyClick(Qt.Key_Return)
        keyClick(Qt.Key_Space)
        verify(dialog.opened, "a key closed the notice before the user moved into it")
        compare(service.callCount("ToggleConnection"), 0, "a key went beneath the notice")
        keyClick(Qt.Key_Tab)
        compare(win.activeFocusItem, dialog.contentItem.parent, "a Tab of the burst moved in")
        pause()
        keyClick(Qt.Key_Tab)
        compare(nameOf(win.activeFocusItem), "messageOkButton")
        compare(walkCycle(win, dialog.contentItem.parent, "message"),
                ["messageOkButton", "messageCloseButton"])
        keyClick(Qt.Key_Return)
        verify(dialog.opened, "Return pressed OK before its ring was seen")
        pause()
        keyClick(Qt.Key_Return)
        tryVerify(function () { return closed(dialog) })
        tryVerify(function () { return power.activeFocus && ringShown(power) })
        compare(service.callCount("ToggleConnection"), 0, "Return went beneath the dialog")
    }

    // The about dialog over the menu: opened from the version by keyboard, its links are
    // stops; Escape gives the keyboard back to the version, in the menu.
    function test_aboutOverTheMenu() {
        const win = openWindow()
        tabTo(win, findChild(win, "menuButton"))
        keyClick(Qt.Key_Return)
        const menu = findChild(win, "menuPage")
        const version = findChild(menu, "versionLabel")
        tryVerify(function () { return findChild(menu, "closeButton").activeFocus })
        for (let i = 0; i < 20 && !version.activeFocus; ++i)
            keyClick(Qt.Key_Backtab)
        verify(version.activeFocus)
        keyClick(Qt.Key_Return)
        const about = popupNamed(win, "aboutDialog")
        keyboardIn(win, about.contentItem.parent, "about")
        compare(walkCycle(win, about.contentItem.parent, "about"),
                ["aboutCloseButton", "termsRow", "privacyRow"])
        keyClick(Qt.Key_Escape)
        tryVerify(function () { return closed(about) })
        verify(findChild(win, "mainContent").showingMenu, "Escape closed the menu too")
        tryVerify(function () { return version.activeFocus && ringShown(version) })
    }

    // Opened by Return from the list: the close button has the keyboard and its ring at once;
    // Escape gives the keyboard back to the row, ring and all.
    function test_announcementDialog() {
        announcement.panelAnnouncements = [
            { "id": 3, "title": "Maintenance", "content": "<p>Soon.</p>", "show": true,
              "pinned": false, "popup": false, "created_at": 1765000003, "updated_at": 1765000003 }
        ]
        const win = openWindow()
        findChild(win, "mainContent").selectMenuSection(5)
        let row = null
        tryVerify(function () {
            const page = findChild(win, "announcementPage")
            row = page ? findChild(page, "announcementRow") : null
            return shown(row)
        }, 5000, "the announcement list did not show")
        tabTo(win, row)
        keyClick(Qt.Key_Return)
        const dialog = popupNamed(win, "announcementDialog")
        keyboardIn(win, dialog.contentItem.parent, "announcement")
        compare(nameOf(win.activeFocusItem), "announcementCloseButton")
        verify(ringShown(win.activeFocusItem), "opened by a key, no ring on the close button")
        compare(walkCycle(win, dialog.contentItem.parent, "announcement"),
                ["announcementCloseButton"])
        keyClick(Qt.Key_Escape)
        tryVerify(function () { return closed(dialog) })
        tryVerify(function () { return row.activeFocus && ringShown(row) }, 3000,
                  "the keyboard did not come back to the row")
    }

    // The close choice: the marked choice has the keyboard; Space marks the focused choice and
    // ticks the box, Return applies; Escape leaves without a choice.
    function test_closeChoice() {
        const win = openWindow()
        win.close()
        const overlay = popupNamed(win, "closeChoiceOverlay")
        keyboardIn(win, overlay.contentItem.parent, "close choice")
        compare(nameOf(win.activeFocusItem), "minimizeToTrayOption")
        compare(walkCycle(win, overlay.contentItem.parent, "close choice"),
                ["minimizeToTrayOption", "exitAppOption", "rememberCloseChoice",
                 "closeChoiceOkButton", "closeChoiceDismissButton"])
        keyClick(Qt.Key_Escape)
        tryVerify(function () { return closed(overlay) })
        compare(trayHandler.callCount("exitApplication") + trayHandler.callCount("minimizeToTray"),
                0, "Escape chose")
        verify(win.visible)

        win.close()
        tryVerify(function () { return overlay.opened })
        keyboardIn(win, overlay.contentItem.parent, "close choice again")
        compare(nameOf(win.activeFocusItem), "minimizeToTrayOption")
        keyClick(Qt.Key_Tab)
        keyClick(Qt.Key_Tab)
        verify(findChild(overlay.contentItem, "exitAppOption").activeFocus)
        keyClick(Qt.Key_Space)
        compare(win.selectedCloseBehavior, "exit")
        keyClick(Qt.Key_Tab)
        keyClick(Qt.Key_Space)
        verify(overlay.rememberChoice)
        keyClick(Qt.Key_Return)
        compare(trayHandler.closeBehavior, "exit")
        compare(trayHandler.callCount("exitApplication"), 1)
    }

    function offerUpdate() {
        versionChecker.updateAvailable = true
        versionChecker.metadataFetchSucceeded = true
        versionChecker.latestVersion = "9.0.0"
        versionChecker.downloadUrl = "https://198.51.100.7/tavlo.deb"
    }

    // The update offer opens by itself: Return and Space download nothing, and a Tab among them
    // moves nothing; after a pause Shift+Tab moves into it, onto its download, where Return
    // downloads nothing until its ring has been seen a quiet second; Return on "Not now" then
    // closes it.
    function test_updateDialog() {
        const win = openWindow()
        offerUpdate()
        findChild(win, "appUpdateDialogSlot").showUpdate()
        const dialog = popupNamed(win, "appUpdateDialog")
        keysRestOn(win, dialog.contentItem.parent, "update")
        keyClick(Qt.Key_Return)
        keyClick(Qt.Key_Space)
        keyClick(Qt.Key_Backtab)
        verify(dialog.opened)
        compare(win.activeFocusItem, dialog.contentItem.parent, "a Tab of the burst moved in")
        compare(appUpdater.callCount("downloadUpdate"), 0, "a key acted before the user moved in")
        pause()
        keyClick(Qt.Key_Backtab)
        compare(nameOf(win.activeFocusItem), "updateRightButton")
        keyClick(Qt.Key_Return)
        compare(appUpdater.callCount("downloadUpdate"), 0, "Return acted before the ring was seen")
        compare(walkCycle(win, dialog.contentItem.parent, "update"),
                ["updateRightButton", "updateLeftButton"])
        keyClick(Qt.Key_Tab)
        pause()
        keyClick(Qt.Key_Return)
        tryVerify(function () { return closed(dialog) })
        compare(appUpdater.callCount("downloadUpdate"), 0)
    }

    // Tunnel mode in a build that is not installed: a route picked by keyboard while disconnected
    // says that administrator rights cannot be had, its OK ringed; Return or Escape closes it and
    // the keyboard goes back to the route entry that opened the picker, through the picker that
    // closed on the way, as it is enabled again (the power button holding it meanwhile).
    function test_privilegesRefusedAfterThePicker_data() {
        return [{ tag: "Return", key: Qt.Key_Return, heldBack: false },
                { tag: "Escape", key: Qt.Key_Escape, heldBack: false },
                { tag: "Return, the route entry held back", key: Qt.Key_Return, heldBack: true }]
    }

    function test_privilegesRefusedAfterThePicker(data) {
        appConfig.tunEnabled = true
        service.hasPrivileges = false
        service.requiresPasswordInput = true
        service.privilegeFailureReason = "tunnel_installation_untrusted"
        const win = openWindow()
        const page = findChild(win, "subscriptionsPage")
        const entry = findChild(page, "nodeSelectorButton")
        tabTo(win, entry)
        keyClick(Qt.Key_Return)
        const picker = findChild(page, "nodePickerPage")
        keyboardIn(win, picker, "picker")
        keyClick(Qt.Key_Tab)
        compare(nameOf(win.activeFocusItem), "autoRouteRow")
        keyClick(Qt.Key_Return)
        const dialog = popupNamed(win, "messageDialog")
        keyboardIn(win, dialog.contentItem.parent, "message")
        compare(nameOf(win.activeFocusItem), "messageOkButton")
        verify(ringShown(win.activeFocusItem), "opened by a key, no ring on OK")
        verify(!page.nodePickerOpen, "the picker stayed open")
        // A connection changing meanwhile holds the route entry back.
        if (data.heldBack) {
            service.connectionTransitionActive = true
            verify(!entry.enabled, "the route entry is not held back")
        }
        keyClick(data.key)
        tryVerify(function () { return closed(dialog) })
        if (data.heldBack) {
            const power = findChild(page, "powerButton")
            tryVerify(function () { return power.activeFocus && ringShown(power) }, 3000,
                      "the keyboard waits on " + nameOf(win.activeFocusItem)
                      + ", not on the power button")
            service.connectionTransitionActive = false
        }
        tryVerify(function () { return entry.activeFocus && ringShown(entry) }, 3000,
                  "the keyboard did not come back to the route entry: "
                  + nameOf(win.activeFocusItem))
        // Tab goes on from there.
        keyClick(Qt.Key_Backtab)
        keyClick(Qt.Key_Tab)
        compare(win.activeFocusItem, entry, "Tab did not go on from the route entry")
        compare(service.callCount("ToggleConnection"), 0)
    }

    // The password for tunnel mode: the field has the keyboard; Submit is no stop until there
    // is a password.
    function test_privilegeDialog() {
        appConfig.tunEnabled = true
        service.hasPrivileges = false
        const win = openWindow()
        const power = findChild(findChild(win, "subscriptionsPage"), "powerButton")
        tabTo(win, power)
        keyClick(Qt.Key_Return)
        const dialog = popupNamed(win, "elevationDialog")
        keyboardIn(win, dialog.contentItem.parent, "privileges")
        compare(walkCycle(win, dialog.contentItem.parent, "privileges"),
                ["passwordField", "elevationCancelButton"])
        keyClick("p")
        compare(walkCycle(win, dialog.contentItem.parent, "privileges with a password"),
                ["passwordField", "elevationCancelButton", "submitButton"])
        keyClick(Qt.Key_Escape)
        tryVerify(function () { return closed(dialog) })
        tryVerify(function () { return power.activeFocus && ringShown(power) })
    }

    // ---- The store ------------------------------------------------------------------------

    function openStore(win) {
        const shell = findChild(win, "mainContent")
        shell.openStore()
        let page = null
        tryVerify(function () {
            page = findChild(win, "storePage")
            return page && shown(page)
        }, 5000, "the store did not show")
        return page
    }

    // The acknowledgement and the checkout drawer after it, opened from a plan by keyboard:
    // each holds the keyboard, the drawer's payment methods and coupon are stops that Tab
    // scrolls into view, and Escape closes it and gives the keyboard back to the plan.
    function test_checkout() {
        const win = openWindow()
        const page = openStore(win)
        const row = made(page, "storePlanOption-2-1")
        tryVerify(function () { return shown(row) })
        tabTo(win, row)
        keyClick(Qt.Key_Space)
        const ack = popupNamed(win, "noRefundDialog")
        keyboardIn(win, ack.contentItem.parent, "acknowledgement")
        compare(walkCycle(win, ack.contentItem.parent, "acknowledgement"),
                ["noRefundUnderstandButton"])
        keyClick(Qt.Key_Return)
        const drawer = popupNamed(win, "purchaseDrawer")
        keyboardIn(win, drawer.contentItem.parent, "drawer")
        // It answers the acknowledgement's Return, though it opens after the quote's reply.
        verify(ringShown(win.activeFocusItem), "no ring on " + nameOf(win.activeFocusItem))
        compare(walkCycle(win, drawer.contentItem.parent, "drawer"),
                ["paymentRow-0", "paymentRow-1", "couponField", "applyCouponButton",
                 "submitButton"])
        keyClick(Qt.Key_Tab)
        keyClick(Qt.Key_Space)
        compare(page.selectedPaymentIndex, 1, "Space on a payment method")
        keyClick(Qt.Key_Escape)
        tryVerify(function () { return closed(drawer) })
        // Back on the plan that the acknowledgement and the drawer were about.
        tryVerify(function () { return row.activeFocus && ringShown(row) }, 3000,
                  "the keyboard did not come back to the plan")
    }

    // The payment cover, opened by a key as the purchase opens it: its button takes the
    // keyboard with the ring as it appears; Escape returns to the store as that button does.
    function test_paymentOverlay() {
        const win = openWindow()
        const page = openStore(win)
        byKey(win, function () { page.showPaymentOverlay("preparing", "") })
        const overlay = findChild(win, "paymentOverlay")
        tryVerify(function () { return overlay.visible && overlay.activeFocus }, 3000,
                  "the keys do not rest on the cover")
        page.showPaymentOverlay("waiting", "")
        keyboardIn(win, overlay, "payment")
        verify(ringShown(win.activeFocusItem), "opened by a key, no ring on its button")
        compare(walkCycle(win, overlay, "payment"), ["paymentReturnButton"])
        // A page the desktop could not open: its link's Copy button is a stop too.
        findChild(page, "paymentFlow").paymentCheckoutLink = "https://pay.example.invalid/o/1"
        compare(walkCycle(win, overlay, "payment with its link").sort(),
                ["paymentCopyLinkButton", "paymentReturnButton"])
        keyClick(Qt.Key_Escape)
        tryVerify(function () { return !page.paymentOverlayOpen })
    }

    // ---- Openings ---------------------------------------------------------------------------

    // A start-up announcement that opens late over the open picker takes none of the keys meant
    // for the picker's route: they rest on it (no connection, no group change, the picker
    // stays), Tab rings its close button, Return closes it and the route has the keyboard back.
    function test_announcementOverThePicker() {
        const win = openWindow()
        const page = findChild(win, "subscriptionsPage")
        tabTo(win, findChild(page, "nodeSelectorButton"))
        keyClick(Qt.Key_Return)
        const picker = findChild(page, "nodePickerPage")
        keyboardIn(win, picker, "picker")
        keyClick(Qt.Key_Tab)
        const row = win.activeFocusItem
        compare(nameOf(row), "autoRouteRow")
        settle()
        announcement.popupAnnouncements = [
            { "id": 7, "title": "Maintenance", "content": "<p>Soon.</p>", "show": true,
              "pinned": false, "popup": true, "created_at": 1765000007, "updated_at": 1765000007 }
        ]
        const dialog = popupNamed(win, "announcementDialog")
        keysRestOn(win, dialog.contentItem.parent, "announcement")
        keyClick(Qt.Key_Space)
        keyClick(Qt.Key_Return)
        verify(dialog.opened, "a key closed the announcement before the user moved into it")
        verify(page.nodePickerOpen, "a key reached the route beneath")
        compare(service.callCount("ToggleConnection"), 0, "a key reached the route beneath")
        pause()
        keyClick(Qt.Key_Tab)
        compare(nameOf(win.activeFocusItem), "announcementCloseButton")
        verify(ringShown(win.activeFocusItem), "the first Tab drew no ring")
        pause()
        keyClick(Qt.Key_Return)
        tryVerify(function () { return closed(dialog) })
        tryVerify(function () { return row.activeFocus && ringShown(row) }, 3000,
                  "the keyboard did not come back to the route")
    }

    // Opens the checkout drawer from the plan by keys (the plan, the acknowledgement).
    function openDrawerByKeys(win) {
        const page = findChild(win, "storePage")
        const row = made(page, "storePlanOption-2-1")
        tryVerify(function () { return shown(row) })
        if (!row.activeFocus)
            tabTo(win, row)
        keyClick(Qt.Key_Space)
        const ack = popupNamed(win, "noRefundDialog")
        keyboardIn(win, ack.contentItem.parent, "acknowledgement")
        keyClick(Qt.Key_Return)
        return popupNamed(win, "purchaseDrawer")
    }

    // The update offer opens by itself while a coupon is being typed: the field keeps every
    // key, Space and Return included, and nothing is downloaded; Tab then moves into the offer,
    // onto its download with the ring, and Escape gives the keyboard back to the field.
    function test_updateOverATypedCoupon() {
        const win = openWindow()
        openStore(win)
        const drawer = openDrawerByKeys(win)
        keyboardIn(win, drawer.contentItem.parent, "drawer")
        const coupon = findChild(drawer.contentItem, "couponField")
        for (let i = 0; i < 6 && !coupon.activeFocus; ++i)
            keyClick(Qt.Key_Tab)
        verify(coupon.activeFocus)
        keyClick("a")
        keyClick("b")
        settle()
        offerUpdate()
        findChild(win, "appUpdateDialogSlot").showUpdate()
        const dialog = popupNamed(win, "appUpdateDialog")
        keyClick(Qt.Key_Space)
        keyClick("c")
        verify(coupon.activeFocus, "the offer took the keyboard to " + nameOf(win.activeFocusItem))
        compare(coupon.text, "ab c")
        keyClick(Qt.Key_Return)
        verify(dialog.opened)
        compare(appUpdater.callCount("downloadUpdate"), 0, "a key typed in the field downloaded")
        pause()
        keyClick(Qt.Key_Tab)
        compare(nameOf(win.activeFocusItem), "updateRightButton")
        verify(ringShown(win.activeFocusItem), "Tab into the offer drew no ring")
        keyClick(Qt.Key_Escape)
        tryVerify(function () { return closed(dialog) })
        tryVerify(function () { return coupon.activeFocus }, 3000,
                  "the keyboard did not come back to the coupon")
        verify(drawer.opened)
    }

    // The sign-in view at the smallest window, its e-mail field holding the keyboard, no key
    // pressed in the window yet.
    function openSignIn() {
        const win = createTemporaryObject(mainComponent, testCase,
                                          { desktopAvailableContentSize: Qt.size(1920, 1040) })
        verify(win, "Main could not be created")
        win.width = 360
        win.height = 560
        versionChecker.checked = true
        versionChecker.canUseApp = true
        versionChecker.checkFinished(false)
        const curtain = findChild(win, "loadingOverlay")
        tryVerify(function () { return !curtain.active }, 5000, "the start-up curtain stayed")
        // What lies beneath is seen once a frame without the curtain is on screen.
        verify(testHarness.waitForPresentation(win), "no frame without the curtain")
        findChild(win, "mainContent").showLoginPage()
        win.requestActivate()
        tryVerify(function () {
            const login = findChild(win, "loginView")
            return win.active && login && shown(login)
                    && findChild(login, "emailField").activeFocus
        }, 5000, "the e-mail field did not take the keyboard")
        return win
    }

    // The offer opens by itself over the sign-in before the user types: it takes the keyboard
    // at once, so the e-mail, Return or Tab, password and Return typed next reach no field
    // beneath it, move nothing and download nothing; Tab after a pause moves into it.
    function test_offerBeforeTheFirstKey_data() {
        return [{ tag: "Return between the fields", between: Qt.Key_Return },
                { tag: "Tab between the fields", between: Qt.Key_Tab }]
    }

    function test_offerBeforeTheFirstKey(data) {
        const win = openSignIn()
        const login = findChild(win, "loginView")
        const email = findChild(login, "emailField")
        const password = findChild(login, "passwordField")
        offerUpdate()
        findChild(win, "appUpdateDialogSlot").showUpdate()
        const dialog = popupNamed(win, "appUpdateDialog")
        keysRestOn(win, dialog.contentItem.parent, "update")
        for (const c of "alice@tavlo.test")
            keyClick(c)
        keyClick(data.between)
        for (const c of "Passw0rd!")
            keyClick(c)
        keyClick(Qt.Key_Return)
        compare(email.text, "", "keys went to the e-mail field beneath the offer")
        compare(password.text, "", "keys went to the password field beneath the offer")
        verify(dialog.opened)
        compare(appUpdater.callCount("downloadUpdate"), 0)
        compare(win.activeFocusItem, dialog.contentItem.parent,
                "a key of the burst moved the keyboard to " + nameOf(win.activeFocusItem))
        pause()
        keyClick(Qt.Key_Tab)
        compare(nameOf(win.activeFocusItem), "updateRightButton")
        verify(ringShown(win.activeFocusItem), "Tab into the offer drew no ring")
    }

    // The offer opens by itself while the user types the e-mail: the field keeps the keys, and
    // Tab typed on goes to the password as the form takes it, Shift+Tab back; the sign-in goes
    // out, nothing is downloaded. Tab after a pause moves into the offer, onto its download.
    function test_offerWhileTheEmailIsTyped() {
        const win = openSignIn()
        const login = findChild(win, "loginView")
        const email = findChild(login, "emailField")
        const password = findChild(login, "passwordField")
        for (const c of "alice@")
            keyClick(c)
        settle()
        offerUpdate()
        findChild(win, "appUpdateDialogSlot").showUpdate()
        const dialog = popupNamed(win, "appUpdateDialog")
        verify(testHarness.waitForPresentation(win), "the offer was not drawn")
        for (const c of "tavlo.test")
            keyClick(c)
        keyClick(Qt.Key_Tab)
        verify(password.activeFocus, "Tab typed on went to " + nameOf(win.activeFocusItem))
        keyClick(Qt.Key_Backtab)
        verify(email.activeFocus, "Shift+Tab typed on went to " + nameOf(win.activeFocusItem))
        keyClick(Qt.Key_Tab)
        for (const c of "Passw0rd!")
            keyClick(c)
        keyClick(Qt.Key_Return)
        compare(email.text, "alice@tavlo.test")
        compare(password.text, "Passw0rd!")
        compare(auth.callCount("login"), 1, "the sign-in did not go out")
        verify(dialog.opened)
        compare(appUpdater.callCount("downloadUpdate"), 0)
        pause()
        keyClick(Qt.Key_Tab)
        compare(nameOf(win.activeFocusItem), "updateRightButton")
        verify(ringShown(win.activeFocusItem), "Tab into the offer drew no ring")
    }

    // The start-up check's offer opens by itself even when its answer comes while a key is being
    // handled (a busy program handles a queued key and a reply in one pass): the keys rest on it
    // and Return downloads nothing.
    function test_startupOfferDuringAKey() {
        const win = openWindow()
        offerUpdate()
        byKey(win, function () { versionChecker.checkFinished(false) })
        const dialog = popupNamed(win, "appUpdateDialog")
        keysRestOn(win, dialog.contentItem.parent, "update")
        keyClick(Qt.Key_Return)
        verify(dialog.opened)
        compare(appUpdater.callCount("downloadUpdate"), 0, "the key being handled downloaded")
    }

    // "Payment successful" comes back by itself: the keys rest on the cover, where Return and
    // Space press nothing, and Escape closes it without Tab first, as any dismissable overlay.
    function test_paymentOutcomeByItself() {
        const win = openWindow()
        const page = openStore(win)
        settle()
        page.showPaymentOverlay("success", "")
        const overlay = findChild(win, "paymentOverlay")
        tryVerify(function () { return overlay.visible && overlay.activeFocus }, 3000,
                  "the keys do not rest on the cover")
        verify(testHarness.waitForPresentation(win), "the cover was not drawn")
        keyClick(Qt.Key_Return)
        keyClick(Qt.Key_Space)
        verify(page.paymentOverlayOpen, "a key pressed OK before the user moved in")
        keyClick(Qt.Key_Escape)
        tryVerify(function () { return !page.paymentOverlayOpen }, 3000,
                  "Escape did not close the cover")
    }

    // The upload's outcome answers the key that confirmed it, though it comes on a reply: its
    // OK takes the keyboard with the ring and Return presses it. After a key pressed since, it
    // is news of its own: the keys rest on it.
    function test_uploadOutcomeAnswersTheKey_data() {
        return [{ tag: "answered", keySince: false },
                { tag: "a key pressed since", keySince: true }]
    }

    function test_uploadOutcomeAnswersTheKey(data) {
        const win = openWindow()
        findChild(win, "mainContent").selectMenuSection(4)
        let settings = null
        tryVerify(function () {
            settings = findChild(win, "settingsPage")
            return settings && shown(settings)
        }, 5000)
        byKey(win, function () { settings.openUploadDialog() })
        const confirmation = popupNamed(win, "uploadLogsDialog")
        keyboardIn(win, confirmation.contentItem.parent, "upload")
        compare(nameOf(win.activeFocusItem), "uploadConfirmButton")
        keyClick(Qt.Key_Return)
        tryVerify(function () { return service.callCount("uploadLogs") === 1 })
        if (data.keySince)
            keyClick(Qt.Key_Tab)
        settle()
        service.logUploadSucceeded()
        const dialog = popupNamed(win, "messageDialog")
        if (data.keySince) {
            keysRestOn(win, dialog.contentItem.parent, "outcome")
            keyClick(Qt.Key_Return)
            verify(dialog.opened, "Return acted on news of its own")
            return
        }
        keyboardIn(win, dialog.contentItem.parent, "outcome")
        compare(nameOf(win.activeFocusItem), "messageOkButton")
        verify(ringShown(win.activeFocusItem), "the answer's OK has no ring")
        keyClick(Qt.Key_Return)
        tryVerify(function () { return closed(dialog) }, 3000, "Return did not press OK")
    }

    // Each pop-up opened a second time starts at its default, whatever had the keyboard when it
    // last closed: ringed when a key opened it (else the first Tab rings it there), and the key
    // then pressed acts on the default.
    function test_reopenedStartsAtTheDefault_data() {
        return [
            { tag: "upload logs", popup: "uploadLogsDialog", first: "uploadConfirmButton",
              elsewhere: "uploadCancelButton", key: Qt.Key_Return,
              open: function (win) {
                  const shell = findChild(win, "mainContent")
                  if (shell.currentSection !== 4)
                      shell.selectMenuSection(4)
                  let settings = null
                  tryVerify(function () {
                      settings = findChild(win, "settingsPage")
                      return settings && shown(settings)
                  }, 5000)
                  byKey(win, function () { settings.openUploadDialog() })
              },
              acted: function () { return service.callCount("uploadLogs") === 1 } },
            { tag: "update offer", popup: "appUpdateDialog", first: "updateRightButton",
              elsewhere: "updateLeftButton", key: Qt.Key_Return,
              open: function (win) {
                  offerUpdate()
                  byKey(win, function () { findChild(win, "appUpdateDialogSlot").showUpdate() })
              },
              acted: function () { return appUpdater.callCount("downloadUpdate") === 1 } },
            { tag: "about", popup: "aboutDialog", first: "aboutCloseButton",
              elsewhere: "privacyRow", key: Qt.Key_Return,
              open: function (win) {
                  byKey(win, function () { findChild(win, "aboutDialogSlot").open() })
              },
              acted: function (win, dialog) {
                  return closed(dialog) && testHarness.openedUrls.length === 0
              } },
            { tag: "checkout drawer", popup: "purchaseDrawer", first: "paymentRow-0",
              elsewhere: "couponField", key: Qt.Key_Space,
              open: function (win) {
                  if (!findChild(win, "storePage"))
                      openStore(win)
                  openDrawerByKeys(win)
              },
              acted: function (win) {
                  return findChild(win, "storePage").selectedPaymentIndex === 0
                          && findChild(win, "couponField").text === ""
              } },
            // Opened by the window's close, as a click: the first Tab rings the default.
            { tag: "close choice", popup: "closeChoiceOverlay", first: "minimizeToTrayOption",
              elsewhere: "exitAppOption", key: Qt.Key_Space, byClick: true,
              open: function (win) { win.close() },
              acted: function (win) {
                  keyClick(Qt.Key_Return)
                  return trayHandler.callCount("minimizeToTray") === 1
                          && trayHandler.callCount("exitApplication") === 0
              } }
        ]
    }

    function test_reopenedStartsAtTheDefault(data) {
        testHarness.clearOpenedUrls()
        const win = openWindow()
        data.open(win)
        let dialog = popupNamed(win, data.popup)
        keyboardIn(win, dialog.contentItem.parent, data.tag)
        for (let i = 0; i < 12 && nameOf(win.activeFocusItem) !== data.elsewhere; ++i)
            keyClick(Qt.Key_Tab)
        compare(nameOf(win.activeFocusItem), data.elsewhere)
        keyClick(Qt.Key_Escape)
        tryVerify(function () { return closed(dialog) })
        settle()

        data.open(win)
        dialog = popupNamed(win, data.popup)
        keyboardIn(win, dialog.contentItem.parent, data.tag + " again")
        compare(nameOf(win.activeFocusItem), data.first, "the second opening started elsewhere")
        if (data.byClick) {
            verify(!ringShown(win.activeFocusItem), "a click drew the ring")
            keyClick(Qt.Key_Tab)
            compare(nameOf(win.activeFocusItem), data.first, "the first Tab left the default")
        }
        verify(ringShown(win.activeFocusItem), "no ring on the default")
        keyClick(data.key)
        tryVerify(function () { return data.acted(win, dialog) }, 3000,
                  "the key did not act on " + data.first)
    }

    // ---- Sections ---------------------------------------------------------------------------

    // Every other section by keyboard at the smallest window: each stop of the window's Tab
    // cycle is shown, drawn with its ring and brought wholly into the window; the cycle comes
    // round to the menu button.
    function test_sectionsByKeyboard_data() {
        return [
            { tag: "store", section: 1, page: "storePage", first: "storePlanOption-2-1" },
            { tag: "support", section: 2, page: "ticketPage", first: "openChatButton" },
            { tag: "rewards", section: 3, page: "rewardPage", first: "redeemButton" },
            { tag: "settings", section: 4, page: "settingsPage", first: "option_en", least: 10 },
            { tag: "announcements", section: 5, page: "announcementPage", first: "announcementRow",
              least: 2 },
            { tag: "official site", section: 6, page: "websitePage", first: "checkUpdateButton" }
        ]
    }

    function test_sectionsByKeyboard(data) {
        announcement.panelAnnouncements = [
            { "id": 1, "title": "Welcome", "content": "<p>1</p>", "show": true, "pinned": false,
              "popup": false, "created_at": 1765000001, "updated_at": 1765000001 },
            { "id": 2, "title": "Routes", "content": "<p>2</p>", "show": true, "pinned": false,
              "popup": false, "created_at": 1765000002, "updated_at": 1765000002 }
        ]
        const win = openWindow()
        findChild(win, "mainContent").selectMenuSection(data.section)
        let page = null
        tryVerify(function () {
            page = findChild(win, data.page)
            return page && shown(page) && shown(findChild(page, data.first))
        }, 5000, data.page + " did not show " + data.first)
        const menuButton = findChild(win, "menuButton")
        tabTo(win, menuButton)
        const whole = Qt.rect(0, 0, win.width, win.height)
        const stops = []
        for (let i = 0; i < 40; ++i) {
            keyClick(Qt.Key_Tab)
            const item = win.activeFocusItem
            if (item === menuButton)
                break
            verify(item && within(page, item), "Tab left the page for " + nameOf(item))
            verify(shown(item), nameOf(item) + " is focused unseen")
            verify(ringShown(item), "no ring on " + nameOf(item))
            tryVerify(function () {
                const box = item.mapToItem(null, 0, 0, item.width, item.height)
                return box.x >= whole.x - 0.5 && box.y >= whole.y - 0.5
                        && box.x + box.width <= whole.width + 0.5
                        && box.y + box.height <= whole.height + 0.5
            }, 3000, nameOf(item) + " focused out of view")
            stops.push(nameOf(item))
        }
        verify(menuButton.activeFocus, "Tab did not come round: " + stops.join(", "))
        compare(stops[0], data.first)
        verify(stops.length >= (data.least || 1), "only " + stops.join(", "))
    }

    // ---- Where the keyboard goes back ----------------------------------------------------

    // What the real back end does as it is asked (the fakes only record the calls): a
    // connection's change starts at once, and so does a version check.
    Component {
        id: backEndComponent
        Item {
            Connections {
                target: service
                function onCalled(method) {
                    if (method !== "ToggleConnection")
                        return
                    service.isConnecting = true
                    service.connectionTransitionActive = true
                }
            }
            Connections {
                target: versionChecker
                function onCalled(method) {
                    if (method === "checkForUpdates")
                        versionChecker.isChecking = true
                }
            }
        }
    }

    function openSection(win, section, name) {
        findChild(win, "mainContent").selectMenuSection(section)
        let page = null
        tryVerify(function () {
            page = findChild(win, name)
            return page && shown(page)
        }, 5000, name + " did not show")
        return page
    }

    // A control disabled while it has the keyboard, or while an overlay it opened has it: as
    // the overlay closes (or at once) the keyboard waits on the page's main control with the
    // ring, or, where that is the control itself, rests on the page, where Return acts on
    // nothing; Tab goes on from there, not from the window's first control. Once the control is
    // enabled again it has the keyboard back with its ring, and Tab goes on from it; a key that
    // moved the keyboard meanwhile keeps it where it went. Each case runs as "wait" and, where
    // the neighbour tells the places apart, with Tab or Shift+Tab pressed meanwhile.
    function disabledControlCases() {
        return [
            // The route entry is held back while the connection the route starts is changing.
            { tag: "route picked while disconnected", opener: "nodeSelectorButton",
              meanwhile: "powerButton", backtabbed: "resetTrafficButton",
              open: function (win) {
                  const page = findChild(win, "subscriptionsPage")
                  tabTo(win, findChild(page, "nodeSelectorButton"))
                  keyClick(Qt.Key_Return)
                  const picker = findChild(page, "nodePickerPage")
                  keyboardIn(win, picker, "picker")
                  keyClick(Qt.Key_Tab)
                  compare(nameOf(win.activeFocusItem), "autoRouteRow")
                  keyClick(Qt.Key_Return)
                  tryVerify(function () { return !page.nodePickerOpen }, 3000,
                            "picking a route left the picker open")
                  verify(service.connectionTransitionActive, "no connection started")
                  return page
              },
              enable: function (page) {
                  service.isConnecting = false
                  service.isConnected = true
                  service.connectionTransitionActive = false
              } },
            // "Check For Updates" is held back while it checks, then says "Already Up To Date"
            // for a while: it is the page's main control itself.
            { tag: "update check", opener: "checkUpdateButton", tabbed: "openSiteButton",
              open: function (win) {
                  const page = openSection(win, 6, "websitePage")
                  tabTo(win, findChild(page, "checkUpdateButton"))
                  keyClick(Qt.Key_Return)
                  compare(versionChecker.callCount("checkForUpdates"), 1)
                  // Checked: up to date, and no new check for a while.
                  versionChecker.checkCooldownRemaining = 30
                  versionChecker.isChecking = false
                  compare(findChild(page, "checkUpdateButton").text, "Already Up To Date")
                  return page
              },
              enable: function (page) { versionChecker.checkCooldownRemaining = 0 } },
            // The offered update's button opened the offer; the update is gone (a check said
            // up to date) by the time the offer closes.
            { tag: "update offer closed", opener: "checkUpdateButton", tabbed: "openSiteButton",
              open: function (win) {
                  offerUpdate()
                  versionChecker.latestCheckSucceeded = true
                  const page = openSection(win, 6, "websitePage")
                  tabTo(win, findChild(page, "checkUpdateButton"))
                  keyClick(Qt.Key_Return)
                  const dialog = popupNamed(win, "appUpdateDialog")
                  keyboardIn(win, dialog.contentItem.parent, "offer")
                  versionChecker.updateAvailable = false
                  versionChecker.checkCooldownRemaining = 30
                  keyClick(Qt.Key_Escape)
                  tryVerify(function () { return closed(dialog) })
                  return page
              },
              enable: function (page) { versionChecker.checkCooldownRemaining = 0 } },
            // The traffic reset acts only with a payment method chosen.
            { tag: "reset offer without a payment method", opener: "resetTrafficCard",
              tabbed: "storePlanOption-2-1",
              open: function (win) {
                  const reset = plan()
                  reset.replacement = 5
                  subscribeHandler.subscriptions = [reset]
                  const page = openStore(win)
                  page.selectedPaymentIndex = 0
                  const card = findChild(page, "resetTrafficCard")
                  tryVerify(function () { return shown(card) && card.enabled })
                  tabTo(win, card)
                  page.selectedPaymentIndex = -1
                  return page
              },
              enable: function (page) { page.selectedPaymentIndex = 0 } }
        ]
    }

    function test_keyboardAwaitsADisabledControl_data() {
        const rows = []
        for (const one of disabledControlCases()) {
            for (const step of ["wait", "Tab", "Shift+Tab"]) {
                const expected = step === "Tab" ? one.tabbed : one.backtabbed
                if (step !== "wait" && !expected)
                    continue
                const row = Object.assign({}, one)
                row.tag = one.tag + ", " + step
                row.step = step
                row.expected = expected
                rows.push(row)
            }
        }
        return rows
    }

    function test_keyboardAwaitsADisabledControl(data) {
        createTemporaryObject(backEndComponent, testCase)
        versionChecker.updateUrl = "https://198.51.100.7/"
        versionChecker.latestCheckSucceeded = true
        versionChecker.metadataFetchSucceeded = true
        const win = openWindow()
        const page = data.open(win)
        const opener = findChild(page, data.opener)
        verify(!opener.enabled, data.opener + " is not held back")
        if (data.meanwhile) {
            tryVerify(function () { return nameOf(win.activeFocusItem) === data.meanwhile },
                      3000, "the keyboard is on " + nameOf(win.activeFocusItem) + ", not on "
                      + data.meanwhile)
            verify(ringShown(win.activeFocusItem), "no ring on " + data.meanwhile)
        } else {
            tryVerify(function () { return restsOn(win, page) }, 3000,
                      "the keyboard is on " + nameOf(win.activeFocusItem)
                      + ", not resting on the page")
            keyClick(Qt.Key_Return)
            verify(!findChild(win, "mainContent").showingMenu, "Return opened the side menu")
        }
        if (data.step === "wait") {
            data.enable(page)
            tryVerify(function () { return opener.activeFocus && ringShown(opener) }, 3000,
                      "the keyboard did not come back to " + data.opener + " with the ring: "
                      + nameOf(win.activeFocusItem))
            keyClick(Qt.Key_Backtab)
            keyClick(Qt.Key_Tab)
            compare(win.activeFocusItem, opener, "Tab did not go on from " + data.opener)
            return
        }
        // The next Tab goes on from where the keyboard waits; the user's move stands.
        keyClick(data.step === "Tab" ? Qt.Key_Tab : Qt.Key_Backtab)
        compare(nameOf(win.activeFocusItem), data.expected, data.step + " went elsewhere")
        data.enable(page)
        verify(opener.enabled)
        compare(nameOf(win.activeFocusItem), data.expected,
                "the enabled control took the keyboard from where the user moved it")
    }

    // A purchase started with the mouse, from a store reached through the side menu by clicks:
    // the menu button has had the keyboard unseen since the menu closed. Escape on the checkout
    // drawer does not hand the keyboard to it: the keys rest on the store, Return opens no side
    // menu, and Tab goes on into the store.
    function test_purchaseStartedWithTheMouse() {
        const win = openWindow()
        const shell = findChild(win, "mainContent")
        const menuButton = findChild(win, "menuButton")
        mouseClick(menuButton)
        const menu = findChild(win, "menuPage")
        const slide = findChild(win, "menuOverlay")
        tryVerify(function () { return slide.openFraction === 1 && within(menu, win.activeFocusItem) },
                  3000, "the side menu did not open")
        mouseClick(findChild(menu, "storeButton"))
        let page = null
        tryVerify(function () {
            page = findChild(win, "storePage")
            return page && shown(page) && !slide.visible
        }, 5000, "the store did not show")
        tryVerify(function () { return menuButton.activeFocus }, 3000,
                  "the menu did not give the keyboard back to its button")
        verify(!ringShown(menuButton))
        const row = made(page, "storePlanOption-2-1")
        tryVerify(function () { return shown(row) })
        mouseClick(row)
        const ack = popupNamed(win, "noRefundDialog")
        mouseClick(findChild(ack.contentItem, "noRefundUnderstandButton"))
        const drawer = popupNamed(win, "purchaseDrawer")
        keyClick(Qt.Key_Escape)
        tryVerify(function () { return closed(drawer) })
        tryVerify(function () { return restsOn(win, page) || menuButton.activeFocus }, 3000,
                  "the keyboard went to " + nameOf(win.activeFocusItem))
        verify(!menuButton.activeFocus, "the keyboard went back to the menu button, unseen")
        keyClick(Qt.Key_Return)
        verify(!shell.showingMenu, "Return opened the side menu")
        keyClick(Qt.Key_Tab)
        verify(within(page, win.activeFocusItem) && ringShown(win.activeFocusItem),
               "Tab went to " + nameOf(win.activeFocusItem) + ", not into the store")
    }

    // ---- Settings and the blocker ---------------------------------------------------------

    function test_uploadLogsDialog() {
        const win = openWindow()
        findChild(win, "mainContent").selectMenuSection(4)
        let settings = null
        tryVerify(function () {
            settings = findChild(win, "settingsPage")
            return settings && shown(settings)
        }, 5000)
        byKey(win, function () { settings.openUploadDialog() })
        const dialog = popupNamed(win, "uploadLogsDialog")
        keyboardIn(win, dialog.contentItem.parent, "upload")
        compare(walkCycle(win, dialog.contentItem.parent, "upload"),
                ["uploadConfirmButton", "uploadCancelButton"])
        keyClick(Qt.Key_Escape)
        tryVerify(function () { return closed(dialog) })
    }

    // A required update covers everything and acts on no key until Tab, after a pause, moves into
    // it: its two buttons are all that Tab reaches, and Escape does not take it away.
    function test_versionBlocker() {
        const win = openWindow()
        versionChecker.updateAvailable = true
        versionChecker.downloadUrl = "https://198.51.100.7/tavlo.deb"
        versionChecker.updateRequired = true
        let blocker = null
        tryVerify(function () { return (blocker = findChild(win, "versionBlocker")) !== null })
        keysRestOn(win, blocker, "blocker")
        let downloads = 0
        blocker.updateDialogRequested.connect(function () { ++downloads })
        testHarness.clearOpenedUrls()
        keyClick(Qt.Key_Return)
        keyClick(Qt.Key_Space)
        compare(downloads + testHarness.openedUrls.length, 0, "a key acted on the blocker before Tab")
        compare(trayHandler.callCount("exitApplication"), 0)
        pause()
        keyClick(Qt.Key_Tab)
        compare(nameOf(win.activeFocusItem), "downloadButton")
        compare(walkCycle(win, blocker, "blocker"), ["downloadButton", "exitButton"])
        keyClick(Qt.Key_Escape)
        verify(blocker.visible)
    }
}
