import QtQuick
import QtTest
import appclient

// The connect page and the side menu in the main window as a user meets them: at the smallest
// window the page says that it goes on below the fold until it is scrolled to its end, and the
// keyboard alone (Tab, Return, Space, Escape) reaches and presses every control of the page
// and the menu, each drawing the theme's focus ring on the way.
TestCase {
    id: testCase
    name: "ConnectWindow"
    when: windowShown

    Component {
        id: mainComponent
        Main {}
    }

    function init() {
        versionChecker.isChecking = false
        versionChecker.checked = false
        versionChecker.updateRequired = false
        versionChecker.canUseApp = false
        versionChecker.updateAvailable = false
        auth.resetFake()
        auth.isInitializing = false
        trayHandler.available = true
        announcement.popupAnnouncements = []
        service.isConnected = false
        service.isConnecting = false
        service.isDisconnecting = false
        service.connectionTransitionActive = false
        service.connectionCleanupRequired = false
        service.hasPrivileges = true
        service.tunEnabled = false
        appConfig.tunEnabled = false
        service.setResult("selectSubscription", true)
        subscribeHandler.isLoading = false
        subscribeHandler.subscriptions = []
        subscribeHandler.hasFetchedNodes = false
        subscribeHandler.setResult("fetchNodes", true)
        subscribeHandler.setResult("connectionUsabilityIssueForSubscription", "")
        subscribeHandler.setResult("hasAvailableRouteForSubscription", true)
    }

    function plan() {
        return {
            "id": 1, "id_string": "1", "name": "Gold", "tier": "vip",
            "url": "https://198.51.100.7/api/subscribe?token=t1", "has_remaining_traffic": true,
            "traffic": 1073741824, "download": 0, "upload": 0, "can_reset_traffic": true,
            "expire_time": Date.now() + 20 * 86400000, "reset_time": Date.now() + 5 * 86400000
        }
    }

    // The window at `size`, its start-up over, on the connect page; signed in with one plan,
    // or signed out (the empty state).
    function openConnectPage(size, signedIn) {
        auth.isLoggedIn = signedIn
        subscribeHandler.subscriptions = signedIn ? [plan()] : []
        subscribeHandler.hasFetchedNodes = signedIn
        const win = createTemporaryObject(mainComponent, testCase,
                                          { desktopAvailableContentSize: Qt.size(1920, 1040) })
        verify(win, "Main could not be created")
        win.width = size.width
        win.height = size.height
        versionChecker.checked = true
        versionChecker.canUseApp = true
        versionChecker.checkFinished(false)
        const overlay = findChild(win, "loadingOverlay")
        tryVerify(function () { return !overlay.active }, 5000, "the start-up curtain stayed")
        // What lies beneath is seen once a frame without the curtain is on screen.
        verify(testHarness.waitForPresentation(win), "no frame without the curtain")
        const page = findChild(win, "subscriptionsPage")
        tryVerify(function () {
            return shownChild(page, signedIn ? "subscriptionCard" : "emptyStateFlickable") !== null
        }, 5000, "the connect page did not show")
        compare([win.width, win.height], [size.width, size.height])
        service.clearCalls()
        return win
    }

    // The shown item of that name (hidden views keep theirs).
    function shownChild(root, name) {
        const item = findChild(root, name)
        if (!item)
            return null
        for (let up = item; up; up = up.parent) {
            if (!up.visible)
                return null
        }
        return item
    }

    function sceneRect(item) {
        return item.mapToItem(null, 0, 0, item.width, item.height)
    }

    function inside(outer, inner) {
        return inner.x >= outer.x - 0.5 && inner.y >= outer.y - 0.5
                && inner.x + inner.width <= outer.x + outer.width + 0.5
                && inner.y + inner.height <= outer.y + outer.height + 0.5
    }

    function describe(rect) {
        return Math.round(rect.x) + "," + Math.round(rect.y) + " " + Math.round(rect.width) + "x"
                + Math.round(rect.height)
    }

    function activate(win) {
        win.requestActivate()
        tryVerify(function () { return win.active && win.activeFocusItem !== null }, 5000,
                  "the window did not take the keyboard")
    }

    function ringShown(item, name) {
        const ring = findChild(item, name || "focusRing")
        return ring !== null && ring.visible && ring.border.width > 0
    }

    // One Tab: `item` takes the focus, shows its ring and lies inside `view` (the scroller that
    // holds it, or the window).
    function tabTo(win, item, label, view, ringName) {
        keyClick(Qt.Key_Tab)
        verify(item.activeFocus, label + " not reached by Tab; the focus is on "
               + (win.activeFocusItem ? (win.activeFocusItem.objectName
                                         || String(win.activeFocusItem)) : "nothing"))
        verify(ringShown(item, ringName), "no focus ring on " + label)
        tryVerify(function () { return inside(sceneRect(view), sceneRect(item)) }, 3000,
                  label + " focused out of view at " + describe(sceneRect(item)) + " in "
                  + describe(sceneRect(view)))
        // Nor under a scroll hint, which would hide its lower part and its ring.
        for (const name of ["cardsScrollHint", "emptyStateScrollHint", "menuScrollHint"]) {
            const hint = shownChild(win.contentItem, name)
            if (hint)
                tryVerify(function () {
                    return hint.opacity === 0 || sceneRect(item).y + sceneRect(item).height
                            <= sceneRect(hint).y + 0.5
                }, 3000, label + " lies under the scroll hint")
        }
    }

    // ---- Below the fold -------------------------------------------------------------------

    function test_scrollHint_data() {
        return [
            { tag: "plan, 360x560", size: Qt.size(360, 560), signedIn: true, overflows: true },
            { tag: "empty state, 360x560", size: Qt.size(360, 560), signedIn: false,
              overflows: true },
            { tag: "plan, 420x900", size: Qt.size(420, 900), signedIn: true, overflows: false }
        ]
    }

    function test_scrollHint(data) {
        const win = openConnectPage(data.size, data.signedIn)
        const page = findChild(win, "subscriptionsPage")
        const list = findChild(page, data.signedIn ? "subscriptionCardsList"
                                                    : "emptyStateFlickable")
        const hint = findChild(page, data.signedIn ? "cardsScrollHint" : "emptyStateScrollHint")
        const entry = findChild(page, data.signedIn ? "nodeSelectorButton"
                                                     : "emptyNodeSelectorButton")
        verify(list && hint && entry)
        const other = findChild(page, data.signedIn ? "emptyStateScrollHint" : "cardsScrollHint")
        verify(!other.visible, "the hidden list's hint shows")
        waitForItemPolished(list)
        if (!data.overflows) {
            verify(inside(sceneRect(list), sceneRect(entry)), "the route entry is below the fold")
            tryVerify(function () { return !hint.visible }, 3000, "a hint on a page that fits")
            return
        }
        verify(!inside(sceneRect(list), sceneRect(entry)), "the route entry fits")
        tryVerify(function () { return hint.visible && hint.opacity === 1 }, 3000,
                  "no hint at the fold")
        // Along the bottom edge of the page.
        const box = sceneRect(hint)
        fuzzyCompare(box.y + box.height, sceneRect(list).y + sceneRect(list).height, 0.5)
        compare(box.width, list.width)
        verify(shownChild(hint, "scrollHintChevron"), "no chevron")

        // Wheeled to the end, the hint goes; back up, it returns.
        for (let step = 0; step < 20 && !list.atYEnd; ++step) {
            mouseWheel(list, list.width / 2, list.height / 2, 0, -120)
            tryVerify(function () { return !list.moving }, 3000)
        }
        verify(inside(sceneRect(list), sceneRect(entry)), "the route entry stays out of reach")
        tryVerify(function () { return !hint.visible }, 3000, "the hint stays at the end")
        mouseWheel(list, list.width / 2, list.height / 2, 0, 120)
        tryVerify(function () { return !list.moving }, 3000)
        tryVerify(function () { return hint.visible }, 3000, "the hint does not come back")
    }

    // The side menu says the same at the smallest window: Settings and the entries after it
    // lie below the fold until the menu is scrolled to its end; a window that fits it has no
    // hint.
    function test_menuScrollHint_data() {
        return [
            { tag: "360x560", size: Qt.size(360, 560), overflows: true },
            { tag: "400x900", size: Qt.size(400, 900), overflows: false }
        ]
    }

    function test_menuScrollHint(data) {
        const win = openConnectPage(data.size, true)
        mouseClick(findChild(win, "menuButton"))
        const overlay = findChild(win, "menuOverlay")
        tryVerify(function () { return overlay.openFraction === 1 })
        const menu = findChild(win, "menuPage")
        const scroller = findChild(menu, "menuFlickable")
        const hint = findChild(menu, "menuScrollHint")
        const settings = findChild(menu, "settingsButton")
        waitForItemPolished(scroller)
        if (!data.overflows) {
            verify(inside(sceneRect(scroller), sceneRect(settings)), "Settings is below the fold")
            tryVerify(function () { return !hint.visible }, 3000, "a hint on a menu that fits")
            return
        }
        verify(!inside(sceneRect(scroller), sceneRect(settings)), "the menu fits")
        tryVerify(function () { return hint.visible && hint.opacity === 1 }, 3000,
                  "no hint at the fold")
        const box = sceneRect(hint)
        fuzzyCompare(box.y + box.height, sceneRect(scroller).y + sceneRect(scroller).height, 0.5)
        verify(shownChild(hint, "scrollHintChevron"), "no chevron")
        for (let step = 0; step < 20 && !scroller.atYEnd; ++step) {
            mouseWheel(scroller, scroller.width / 2, scroller.height / 2, 0, -120)
            tryVerify(function () { return !scroller.moving }, 3000)
        }
        verify(inside(sceneRect(scroller), sceneRect(settings)), "Settings stays out of reach")
        tryVerify(function () { return !hint.visible }, 3000, "the hint stays at the end")
    }

    // ---- Keyboard ---------------------------------------------------------------------------

    // The connect page by keyboard alone: the menu button, the reset action, the power button
    // and the route entry below the fold, each ringed and scrolled into view; Return presses.
    function test_connectPageByKeyboard() {
        const win = openConnectPage(Qt.size(360, 560), true)
        activate(win)
        const page = findChild(win, "subscriptionsPage")
        const list = findChild(page, "subscriptionCardsList")
        const whole = { x: 0, y: 0, width: win.width, height: win.height }
        const menuButton = findChild(win, "menuButton")
        tabTo(win, menuButton, "the menu button", win.contentItem)
        const reset = findChild(page, "resetTrafficButton")
        tabTo(win, reset, "the reset action", list)
        const power = findChild(page, "powerButton")
        tabTo(win, power, "the power button", list)
        const entry = findChild(page, "nodeSelectorButton")
        tabTo(win, entry, "the route entry", list)
        verify(inside(whole, sceneRect(entry)))

        // Back up with Shift+Tab, then press: Return connects, Space does too.
        keyClick(Qt.Key_Backtab)
        verify(power.activeFocus)
        keyClick(Qt.Key_Return)
        compare(service.callCount("ToggleConnection"), 1)
        compare(service.lastArguments("selectSubscription"), [plan().url])

        keyClick(Qt.Key_Tab)
        verify(entry.activeFocus)
        keyClick(Qt.Key_Space)
        tryVerify(function () { return page.nodePickerOpen }, 3000, "Space did not open the picker")
        keyClick(Qt.Key_Escape)
        tryVerify(function () { return !page.nodePickerOpen })

        // A click never draws a ring.
        mouseClick(findChild(page, "powerMouseArea"))
        verify(!ringShown(power), "a click drew the focus ring")
        compare(service.callCount("ToggleConnection"), 2)
    }

    // The empty state by keyboard: the free-plan claim, the placeholder card that acts as a
    // button, the power button and the sign-in entry.
    function test_emptyStateByKeyboard() {
        const win = openConnectPage(Qt.size(360, 560), false)
        activate(win)
        const shell = findChild(win, "mainContent")
        const list = findChild(findChild(win, "subscriptionsPage"), "emptyStateFlickable")
        tabTo(win, findChild(win, "menuButton"), "the menu button", win.contentItem)
        const claim = findChild(list, "freeTimeButton")
        tabTo(win, claim, "the free-plan claim", list)
        const card = findChild(list, "noPlanSummaryCard")
        tabTo(win, card, "the placeholder card", list, "emptyCardFocusRing")
        tabTo(win, findChild(list, "emptyPowerButton"), "the power button", list)
        const signIn = findChild(list, "emptyNodeSelectorButton")
        tabTo(win, signIn, "the sign-in entry", list)
        keyClick(Qt.Key_Return)
        tryCompare(shell, "authPage", "login")
    }

    // The side menu by keyboard: Return on the menu button opens it on its first control,
    // Tab walks its entries and stays inside it, Return chooses one and the keyboard comes back
    // to the menu button; Escape closes it. Opened by a click, it draws no ring.
    function test_menuByKeyboard() {
        const win = openConnectPage(Qt.size(360, 560), true)
        activate(win)
        const shell = findChild(win, "mainContent")
        const menuButton = findChild(win, "menuButton")
        const overlay = findChild(win, "menuOverlay")

        // Opened by a click, the menu takes the keyboard without drawing a ring; Escape closes
        // it and gives the keyboard back, still without a ring.
        mouseClick(menuButton)
        tryVerify(function () { return shell.showingMenu && overlay.openFraction === 1 })
        const menu = findChild(win, "menuPage")
        const close = findChild(menu, "closeButton")
        tryVerify(function () { return close.activeFocus }, 3000, "the menu opened unfocused")
        verify(!ringShown(close), "a click drew the focus ring")
        keyClick(Qt.Key_Escape)
        tryVerify(function () { return !shell.showingMenu })
        tryVerify(function () { return menuButton.activeFocus })
        tryVerify(function () { return !overlay.visible })
        verify(!ringShown(menuButton), "a click drew the focus ring")

        // From the keyboard, the ring goes with the focus.
        keyClick(Qt.Key_Tab)
        keyClick(Qt.Key_Backtab)
        verify(menuButton.activeFocus)
        verify(ringShown(menuButton))
        keyClick(Qt.Key_Return)
        tryVerify(function () { return shell.showingMenu && overlay.openFraction === 1 })
        tryVerify(function () { return close.activeFocus }, 3000, "the menu opened unfocused")
        verify(ringShown(close), "no ring on the close button")
        const scroller = findChild(menu, "menuFlickable")
        tabTo(win, findChild(menu, "resetTrafficButton"), "the card's reset action", scroller)
        for (const name of ["connectButton", "storeButton", "ticketButton", "officialSiteButton",
                            "announcementButton", "rewardButton", "settingsButton",
                            "logoutButton", "versionLabel"])
            tabTo(win, findChild(menu, name), name, scroller)
        // Past the last control Tab comes round to the first, never behind the menu.
        tryVerify(function () { return !findChild(win, "headerRow").visible }, 3000)
        keyClick(Qt.Key_Tab)
        verify(close.activeFocus, "Tab left the menu")

        // Backwards to the store entry, and Return takes it.
        const store = findChild(menu, "storeButton")
        for (let i = 0; i < 12 && !store.activeFocus; ++i)
            keyClick(Qt.Key_Backtab)
        verify(store.activeFocus)
        verify(ringShown(store))
        keyClick(Qt.Key_Return)
        tryVerify(function () { return !shell.showingMenu })
        tryCompare(shell, "currentSection", 1)
        tryVerify(function () { return menuButton.activeFocus && ringShown(menuButton) }, 3000,
                  "the keyboard did not come back to the menu button")

        // Space opens it too; Escape closes it.
        keyClick(Qt.Key_Space)
        tryVerify(function () { return shell.showingMenu && overlay.openFraction === 1 })
        tryVerify(function () { return close.activeFocus })
        verify(ringShown(close))
        keyClick(Qt.Key_Escape)
        tryVerify(function () { return !shell.showingMenu })
        tryVerify(function () { return menuButton.activeFocus && ringShown(menuButton) })
    }

    // Signed out, the profile row is the way to sign in and the version opens the about dialog.
    function test_signedOutMenuByKeyboard() {
        const win = openConnectPage(Qt.size(360, 560), false)
        activate(win)
        const shell = findChild(win, "mainContent")
        tabTo(win, findChild(win, "menuButton"), "the menu button", win.contentItem)
        keyClick(Qt.Key_Return)
        const overlay = findChild(win, "menuOverlay")
        tryVerify(function () { return overlay.openFraction === 1 })
        const menu = findChild(win, "menuPage")
        tryVerify(function () { return menu && findChild(menu, "closeButton").activeFocus })
        const scroller = findChild(menu, "menuFlickable")
        const profile = findChild(menu, "profileLoginTarget")
        tabTo(win, profile, "the sign-in row", scroller)
        // The gated entries are locked and skipped.
        tabTo(win, findChild(menu, "connectButton"), "connectButton", scroller)
        tabTo(win, findChild(menu, "ticketButton"), "ticketButton", scroller)
        const version = findChild(menu, "versionLabel")
        for (let i = 0; i < 8 && !version.activeFocus; ++i)
            keyClick(Qt.Key_Tab)
        verify(version.activeFocus)
        verify(ringShown(version))
        keyClick(Qt.Key_Return)
        tryVerify(function () {
            const about = findChild(win, "aboutDialog")
            return about && about.opened
        }, 3000, "Return on the version opened no about dialog")
        findChild(win, "aboutDialog").close()
        tryVerify(function () { return !findChild(win, "aboutDialog").visible })
        profile.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Space)
        tryCompare(shell, "authPage", "login")
        verify(!shell.showingMenu)
    }
}
