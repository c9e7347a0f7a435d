import QtQuick
import QtTest
import appclient

// The main window: sizing within the free screen area and the remembered size, the start-up
// curtain, the single session start, the start-up update offer and the version blocker.
TestCase {
    id: testCase
    name: "MainWindow"
    when: windowShown

    Component {
        id: mainComponent
        Main {}
    }

    TextEdit { id: pasteTarget; width: 1; height: 1 }
    SignalSpy { id: openerEnds; target: urlOpener; signalName: "finished" }

    function init() {
        urlOpener.outcome = "opened"
        versionChecker.isChecking = false
        versionChecker.checked = false
        versionChecker.updateRequired = false
        versionChecker.canUseApp = false
        versionChecker.updateAvailable = false
        versionChecker.downloadUrl = ""
        versionChecker.updateUrl = ""
        versionChecker.latestVersion = ""
        versionChecker.minimumVersion = ""
        versionChecker.clearCalls()
        auth.isInitializing = false
        auth.isLoggedIn = false
        auth.clearCalls()
        appConfig.checkUpdatesOnStartup = true
        service.isExiting = false
        appUpdater.state = "idle"
        trayHandler.available = true
        trayHandler.clearCalls()
        testHarness.clearOpenedUrls()
        testHarness.writeSettings(testHarness.settingsFilePath(), "Window", {})
    }

    function createMain(area) {
        const win = createTemporaryObject(mainComponent, testCase,
                                          { desktopAvailableContentSize: area || Qt.size(1920, 1040) })
        verify(win, "Main could not be created")
        return win
    }

    // The version check ends as the real checker ends it: checked, then canUseApp, then
    // checkFinished.
    function finishVersionCheck(usable) {
        versionChecker.isChecking = false
        versionChecker.checked = true
        versionChecker.canUseApp = usable
        versionChecker.checkFinished(false)
    }

    function windowFileText() {
        return testHarness.readTextFile(testHarness.settingsFilePath())
    }

    function test_sizing_data() {
        return [
            { tag: "1920x1040, nothing stored", area: Qt.size(1920, 1040), stored: {},
              size: [400, 900], min: [360, 560], max: [480, 900] },
            { tag: "1366x700, nothing stored", area: Qt.size(1366, 700), stored: {},
              size: [400, 700], min: [360, 560], max: [480, 700] },
            { tag: "300x500 fixes the size", area: Qt.size(300, 500), stored: {},
              size: [300, 500], min: [300, 500], max: [300, 500] },
            { tag: "stored 479.6 rounds to 480", area: Qt.size(1920, 1040),
              stored: { "width": 479.6, "height": 700 }, size: [480, 700], min: [360, 560],
              max: [480, 900] },
            { tag: "stored 480.4 is out of range before rounding", area: Qt.size(1920, 1040),
              stored: { "width": 480.4, "height": 700 }, size: [400, 700], min: [360, 560],
              max: [480, 900] },
            { tag: "stored text is not a number", area: Qt.size(1920, 1040),
              stored: { "width": "wide", "height": "tall" }, size: [400, 900], min: [360, 560],
              max: [480, 900] },
            { tag: "stored height above a smaller screen", area: Qt.size(1366, 700),
              stored: { "width": 420, "height": 880 }, size: [420, 700], min: [360, 560],
              max: [480, 700] }
        ]
    }

    function test_sizing(data) {
        testHarness.writeSettings(testHarness.settingsFilePath(), "Window", data.stored)
        const win = createMain(data.area)
        compare([win.width, win.height], data.size)
        compare([win.minimumWidth, win.minimumHeight], data.min)
        compare([win.maximumWidth, win.maximumHeight], data.max)
    }

    function test_sanitizedWindowSize() {
        const win = createMain()
        compare(win.sanitizedWindowSize(479.6, 400, 360, 480), 480)
        compare(win.sanitizedWindowSize(480.4, 400, 360, 480), 400)
        compare(win.sanitizedWindowSize(359.9, 400, 360, 480), 400)
        compare(win.sanitizedWindowSize(420.5, 400, 360, 480), 421)
        compare(win.sanitizedWindowSize("430", 400, 360, 480), 430)
        compare(win.sanitizedWindowSize(NaN, 400, 360, 480), 400)
        compare(win.sanitizedWindowSize(Infinity, 400, 360, 480), 400)
        compare(win.sanitizedWindowSize(undefined, 400, 360, 480), 400)
    }

    function test_availableSizeFallsBackToScreenPerDimension() {
        const win = createMain(Qt.size(1280, 0))
        compare(win.availableScreenWidth, 1280)
        verify(win.Screen.height > 0)
        compare(win.availableScreenHeight, win.Screen.height)
        win.desktopAvailableContentSize = Qt.size(900.7, 650.9)
        compare([win.availableScreenWidth, win.availableScreenHeight], [900, 650])
        compare(win.maximumHeight, 650)
        compare(win.isMobile, false)
    }

    // A reference animation restarted with each change measures time on the animation clock,
    // which also drives the save timer; the wall clock of a loaded test display runs apart.
    QtObject { id: clock; property real ms: 0 }
    NumberAnimation { id: clockAnim; target: clock; property: "ms"; from: 0; to: 5000; duration: 5000 }

    function test_burstOfResizesWritesOnceAfterTheLast() {
        const win = createMain()
        verify(win.windowSizeInitialized)
        const saveTimer = findChild(win, "windowSizeSaveTimer")
        compare(saveTimer.interval, 250)
        let writes = 0
        let changes = 0
        // A step that came a whole save delay after the one before: a stalled machine, on which
        // a write during the drag is right, so the drag proves nothing about the delay.
        let stalled = false
        const written = function () { ++writes }
        // The window system reports a size change later than it is asked for; the reference
        // starts in the same emission that restarts the save timer.
        const changed = function () {
            if (changes > 0 && clock.ms >= saveTimer.interval)
                stalled = true
            clockAnim.restart()
            ++changes
        }
        // Both clocks advance in the same ticks: while the reference shows less than the delay,
        // the save timer cannot have fired, so nothing may have been written since the change.
        const checkNotWrittenYet = function (writesBefore, message) {
            if (stalled || clock.ms >= saveTimer.interval)
                return
            verify(writes === writesBefore, message)
            if (writesBefore === 0)
                verify(windowFileText().indexOf("[Window]") < 0, message)
        }
        saveTimer.triggered.connect(written)
        win.widthChanged.connect(changed)
        win.heightChanged.connect(changed)
        // A drag of the window's edge: steps 100 ms apart, closer than the save delay.
        for (const step of [410, 420, 430, 440]) {
            const before = changes
            win.width = step
            tryVerify(function () { return changes > before }, 10000)
            verify(saveTimer.running)
            checkNotWrittenYet(0, "written at once")
            tryVerify(function () { return clock.ms >= 100 }, 10000)
            checkNotWrittenYet(0, "written during the drag")
        }
        const before = changes
        const writesBefore = writes
        win.height = 800
        tryVerify(function () { return changes > before }, 10000)
        checkNotWrittenYet(writesBefore, "written at once after the last change")
        tryVerify(function () {
            return testHarness.readSettings(testHarness.settingsFilePath(), "Window").height === "800"
        }, 10000)
        saveTimer.triggered.disconnect(written)
        win.widthChanged.disconnect(changed)
        win.heightChanged.disconnect(changed)
        if (!stalled)
            compare(writes, 1)
        compare(testHarness.readSettings(testHarness.settingsFilePath(), "Window"),
                { "width": "440", "height": "800" })
        // The stored size is the size the window already has.
        compare([win.savedDesktopWidth, win.savedDesktopHeight], [440, 800])
    }

    function test_initialSizeIsNotStored() {
        const win = createMain(Qt.size(1366, 700))
        compare(win.height, 700)
        // Well past the save delay: the size the bindings gave at start is not written.
        tryCompare(win, "startupLoadingDelayElapsed", true)
        compare(testHarness.readSettings(testHarness.settingsFilePath(), "Window"), {})
        win.saveWindowSize()
        compare(testHarness.readSettings(testHarness.settingsFilePath(), "Window"),
                { "width": "400", "height": "700" })
    }

    // The curtain's timer runs on the animation clock, so the wait is measured on it too.
    function test_curtainWaitsForTheMinimumTime() {
        clockAnim.restart()
        versionChecker.isChecking = true
        const win = createMain()
        const overlay = findChild(win, "loadingOverlay")
        verify(overlay.active)
        compare(versionChecker.callCount("checkMinimumSupportedVersion"), 1)
        finishVersionCheck(true)
        versionChecker.canUseAppChanged()
        verify(overlay.active, "the curtain fell before 800 ms")
        tryCompare(overlay, "active", false)
        const elapsed = clock.ms
        clockAnim.stop()
        verify(elapsed >= 790, "curtain down after " + elapsed + " ms")
        compare(auth.callCount("initializeSession"), 1)
        verify(findChild(win, "mainContent").visible)
        verify(findChild(win, "mainContent").enabled)
    }

    function test_curtainWaitsForTheVersionCheckAndTheSession() {
        versionChecker.isChecking = true
        const win = createMain()
        const overlay = findChild(win, "loadingOverlay")
        tryCompare(win, "startupLoadingDelayElapsed", true)
        verify(overlay.active, "the curtain fell before the version check ended")
        compare(auth.callCount("initializeSession"), 0)
        verify(!findChild(win, "mainContent").visible)

        auth.isInitializing = true
        finishVersionCheck(true)
        verify(overlay.active, "the curtain fell while the session was initialising")
        auth.isInitializing = false
        compare(overlay.active, false)
    }

    // The first frame does not wait for the content shell: the shell is made right after it,
    // or at once when the session starts before that frame, so it sees the session's outcome.
    function test_contentShellAfterTheFirstFrame() {
        const win = createMain()
        compare(findChild(win, "mainContent"), null, "made before the first frame")
        tryVerify(function () { return findChild(win, "mainContent") !== null })
    }

    function test_contentShellBeforeAnEarlySession() {
        const win = createMain()
        compare(findChild(win, "mainContent"), null)
        finishVersionCheck(true)
        compare(auth.callCount("initializeSession"), 1)
        verify(findChild(win, "mainContent") !== null, "the session started without a shell")
    }

    function test_sessionStartsExactlyOnce() {
        const win = createMain()
        compare(auth.callCount("initializeSession"), 0, "started before use was allowed")
        // The session start runs a nested event loop in which the signal can come again.
        function reenter(method) {
            if (method === "initializeSession")
                versionChecker.canUseAppChanged()
        }
        auth.called.connect(reenter)
        finishVersionCheck(true)
        versionChecker.canUseAppChanged()
        versionChecker.canUseAppChanged()
        auth.called.disconnect(reenter)
        compare(auth.callCount("initializeSession"), 1)
        verify(win.sessionInitializationRequested)
    }

    function test_sessionNeverStartsWhileAnUpdateIsRequired() {
        const win = createMain()
        versionChecker.updateRequired = true
        finishVersionCheck(false)
        versionChecker.canUseAppChanged()
        compare(auth.callCount("initializeSession"), 0)
        tryCompare(findChild(win, "loadingOverlay"), "active", false)
        verify(findChild(win, "versionBlocker").visible)
        verify(!findChild(win, "mainContent").visible)
    }

    function test_blockerShowsVersionsAndScreenshot() {
        versionChecker.updateRequired = true
        versionChecker.minimumVersion = "2.0.0"
        versionChecker.checked = true
        const win = createMain(Qt.size(1366, 700))
        const blocker = findChild(win, "versionBlocker")
        verify(blocker.visible)
        compare(findChild(win, "blockerTitle").text, "Update Required")
        const details = findChild(win, "blockerDetails")
        compare(details.text, "Current version: 1.6.2\nMinimum supported: 2.0.0")
        compare(details.textFormat, Text.PlainText)
        verify(!findChild(win, "downloadButton").visible)
        tryCompare(findChild(win, "loadingOverlay"), "active", false)
        waitForRendering(win.contentItem)
        const path = testHarness.screenshotPath("main-version-blocker.png")
        grabImage(win.contentItem).save(path)
        verify(testHarness.fileExists(path))
        console.log("screenshot: " + path)

        versionChecker.minimumVersion = ""
        compare(details.text, "Current version: 1.6.2")
    }

    function test_blockerDownloadButton_data() {
        return [
            { tag: "direct download opens the update dialog", available: true,
              download: "https://dl.invalid/tavlo.deb", site: "https://site.invalid/",
              visible: true, dialog: true, opened: [] },
            { tag: "site address opens in the browser", available: false, download: "",
              site: "https://site.invalid/", visible: true, dialog: false,
              opened: ["https://site.invalid/"] },
            { tag: "download address without an available update", available: false,
              download: "https://dl.invalid/tavlo.deb", site: "https://site.invalid/",
              visible: true, dialog: false, opened: ["https://site.invalid/"] },
            { tag: "no address hides the button", available: false, download: "", site: "",
              visible: false, dialog: false, opened: [] },
            { tag: "a site address that is not a web address hides the button", available: false,
              download: "", site: "file:///etc/passwd", visible: false, dialog: false,
              opened: [] },
            { tag: "a site address with spaces around it", available: false, download: "",
              site: " https://site.invalid/ ", visible: true, dialog: false,
              opened: ["https://site.invalid/"] }
        ]
    }

    function test_blockerDownloadButton(data) {
        versionChecker.updateRequired = true
        versionChecker.checked = true
        versionChecker.updateAvailable = data.available
        versionChecker.downloadUrl = data.download
        versionChecker.updateUrl = data.site
        const win = createMain()
        const button = findChild(win, "downloadButton")
        compare(button.visible, data.visible)
        if (data.visible)
            button.clicked()
        const dialog = findChild(win, "appUpdateDialog")
        compare(!!dialog && dialog.visible, data.dialog)
        compare(testHarness.openedUrls, data.opened)
    }

    // The site is the way on that the blocker leaves: when nothing on the desktop opens it (no
    // opener, or one that ends with an error), the blocker says so and shows the address with
    // "Copy Link"; a later attempt that opens it takes the note away.
    function test_blockerSiteNotOpened_data() {
        return [{ tag: "no opener", outcome: "refused" },
                { tag: "the opener failed", outcome: "failed" }]
    }

    function test_blockerSiteNotOpened(data) {
        versionChecker.updateRequired = true
        versionChecker.checked = true
        const site = "https://site.invalid/get?" + "x".repeat(150)
        versionChecker.updateUrl = " " + site + " "
        urlOpener.outcome = data.outcome
        const win = createMain(Qt.size(360, 560))
        const note = findChild(win, "unopenedSite")
        verify(!note.visible)
        findChild(win, "downloadButton").clicked()
        compare(testHarness.openedUrls, [site])
        tryVerify(function () { return note.visible })
        compare(note.message, Translations.t("link_not_opened_message"))
        compare(findChild(note, "unopenedAddress").text, site)
        const copy = findChild(note, "copyLinkButton")
        compare(copy.text, "Copy Link")
        tryCompare(findChild(win, "loadingOverlay"), "active", false)
        mouseClick(copy)
        compare(copy.text, "Copied")
        tryVerify(function () {
            pasteTarget.text = ""
            pasteTarget.paste()
            return pasteTarget.text === site
        }, 10000, "the clipboard holds the address")

        // In the smallest window, with the longest address it shows, the card stays whole.
        const card = findChild(win, "blockerCard")
        verify(card.y >= 0 && card.y + card.height <= win.height, "the card runs out of the window")
        waitForRendering(win.contentItem)
        grabImage(win.contentItem).save(testHarness.screenshotPath("main-version-blocker-link.png"))

        urlOpener.outcome = "opened"
        openerEnds.clear()
        findChild(win, "downloadButton").clicked()
        verify(!note.visible)
        tryCompare(openerEnds, "count", 1)
        verify(!note.visible)
    }

    function test_blockerExitButton_data() {
        return [
            { tag: "with a tray", tray: true, trayExits: 1, checkerExits: 0 },
            { tag: "without a tray", tray: false, trayExits: 0, checkerExits: 1 }
        ]
    }

    function test_blockerExitButton(data) {
        trayHandler.available = data.tray
        versionChecker.updateRequired = true
        versionChecker.checked = true
        const win = createMain()
        // Clicked once the window's start is over (the content shell is made right after the
        // first frame), and the blocker, which came by itself, has been seen.
        tryVerify(function () { return findChild(win, "mainContent") !== null })
        verify(userTime.pass(600), "the blocker was not drawn")
        mouseClick(findChild(win, "exitButton"))
        compare(trayHandler.callCount("exitApplication"), data.trayExits)
        compare(versionChecker.callCount("exitApplication"), data.checkerExits)
    }

    function test_startupUpdateOffer_data() {
        return [
            { tag: "offered once the curtain is down", onStartup: true, available: true,
              required: false, offered: true },
            { tag: "not offered when the preference is off", onStartup: false, available: true,
              required: false, offered: false },
            { tag: "nothing available", onStartup: true, available: false, required: false,
              offered: false }
        ]
    }

    function test_startupUpdateOffer(data) {
        appConfig.checkUpdatesOnStartup = data.onStartup
        const win = createMain()
        // Made on its first opening.
        const shown = function () {
            const dialog = findChild(win, "appUpdateDialog")
            return !!dialog && dialog.visible
        }
        versionChecker.updateAvailable = data.available
        finishVersionCheck(true)
        compare(shown(), false, "offered before the minimum time")
        tryCompare(win, "startupLoadingDelayElapsed", true)
        compare(shown(), data.offered)
        verify(win.startupVersionHandled)
        compare(win.startupUpdatePending, false)
        if (data.offered)
            findChild(win, "appUpdateDialog").close()
        // A later start-up-kind result does not offer again; a check the user starts does.
        win.maybeShowStartupUpdate()
        compare(shown(), false)
        versionChecker.updateAvailable = true
        versionChecker.checkFinished(true)
        compare(shown(), true)
        findChild(win, "appUpdateDialog").close()
    }

    function test_contentFrozenWhileExitingOrInstalling() {
        const win = createMain()
        finishVersionCheck(true)
        const content = findChild(win, "mainContent")
        verify(content.visible && content.enabled)
        service.isExiting = true
        verify(content.visible && !content.enabled)
        service.isExiting = false
        appUpdater.state = "installing"
        verify(content.visible && !content.enabled)
    }

    function test_trayTextsAtStartAndOnLanguageChange() {
        const win = createMain()
        const atStart = trayHandler.callCount("setMenuTranslations")
        compare(atStart, 1)
        compare(Object.keys(trayHandler.menuTranslations).sort(),
                ["ask_every_time", "close_behavior", "exit_application", "minimize_to_tray",
                 "open_app"])
        compare(trayHandler.menuTranslations["open_app"], "Open app")
        const before = Translations.currentLanguage
        Translations.currentLanguage = "zh"
        compare(trayHandler.callCount("setMenuTranslations"), atStart + 1)
        compare(Object.keys(trayHandler.menuTranslations).length, 5)
        Translations.currentLanguage = before
        compare(trayHandler.callCount("setMenuTranslations"), atStart + 2)
        trayHandler.available = false
        Translations.currentLanguage = "zh"
        Translations.currentLanguage = before
        compare(trayHandler.callCount("setMenuTranslations"), atStart + 2, "sent without a tray")
    }
}
