import QtQuick
import QtTest
import QtQuick.Controls
import appclient

// The main window's closing rules and close-choice overlay, the tray, the message dialog, the
// pop-up announcements and their turn after the start-up update offer.
TestCase {
    id: testCase
    name: "ShellWindow"
    when: windowShown

    Component {
        id: mainComponent
        Main {}
    }

    function init() {
        urlOpener.outcome = "opened"
        versionChecker.isChecking = false
        versionChecker.checked = false
        versionChecker.updateRequired = false
        versionChecker.canUseApp = false
        versionChecker.updateAvailable = false
        versionChecker.downloadUrl = ""
        versionChecker.latestVersion = ""
        versionChecker.clearCalls()
        auth.resetFake()
        auth.isInitializing = false
        appConfig.checkUpdatesOnStartup = true
        service.isExiting = false
        appUpdater.state = "idle"
        appUpdater.errorKey = ""
        trayHandler.available = true
        trayHandler.closeBehavior = "ask"
        trayHandler.exitRequested = false
        trayHandler.clearCalls()
        announcement.popupAnnouncements = []
        testHarness.clearOpenedUrls()
    }

    function createMain() {
        const win = createTemporaryObject(mainComponent, testCase,
                                          { desktopAvailableContentSize: Qt.size(1920, 1040) })
        verify(win, "Main could not be created")
        return win
    }

    function finishVersionCheck() {
        versionChecker.checked = true
        versionChecker.canUseApp = true
        versionChecker.checkFinished(false)
    }

    // The window's pop-ups are made when they first open.
    function shownPopup(win, name) {
        const popup = findChild(win, name)
        return popup && popup.visible ? popup : null
    }

    function test_popupsMadeOnFirstOpening() {
        const win = createMain()
        tryVerify(function () { return findChild(win, "mainContent") !== null })
        for (const name of ["messageDialog", "announcementDialog", "closeChoiceOverlay",
                            "appUpdateDialog", "versionBlocker"])
            compare(findChild(win, name), null, name + " made with the window")
        win.showMessage("Title", "Text")
        verify(shownPopup(win, "messageDialog"))
        win.close()
        verify(shownPopup(win, "closeChoiceOverlay"))
    }

    function test_closeRules_data() {
        return [
            { tag: "no tray exits even with behaviour tray", tray: false, behavior: "tray",
              exitRequested: false, updateRequired: false, exits: 1, hidden: false,
              overlay: false },
            { tag: "exit already requested", tray: true, behavior: "tray", exitRequested: true,
              updateRequired: false, exits: 1, hidden: false, overlay: false },
            { tag: "update required", tray: true, behavior: "ask", exitRequested: false,
              updateRequired: true, exits: 1, hidden: false, overlay: false },
            { tag: "behaviour exit", tray: true, behavior: "exit", exitRequested: false,
              updateRequired: false, exits: 1, hidden: false, overlay: false },
            { tag: "behaviour tray", tray: true, behavior: "tray", exitRequested: false,
              updateRequired: false, exits: 0, hidden: true, overlay: false },
            { tag: "behaviour ask", tray: true, behavior: "ask", exitRequested: false,
              updateRequired: false, exits: 0, hidden: false, overlay: true }
        ]
    }

    function test_closeRules(data) {
        trayHandler.available = data.tray
        trayHandler.closeBehavior = data.behavior
        trayHandler.exitRequested = data.exitRequested
        versionChecker.updateRequired = data.updateRequired
        const win = createMain()
        verify(win.visible)
        win.close()
        compare(trayHandler.callCount("exitApplication"), data.exits)
        compare(!win.visible, data.hidden)
        compare(trayHandler.callCount("minimizeToTray"), data.hidden ? 1 : 0)
        compare(shownPopup(win, "closeChoiceOverlay") !== null, data.overlay)
    }

    function test_chooseExitAndRemember() {
        const win = createMain()
        win.close()
        const overlay = shownPopup(win, "closeChoiceOverlay")
        verify(overlay)
        tryCompare(overlay, "opened", true)
        const remember = findChild(overlay.contentItem, "rememberCloseChoice")
        const exitOption = findChild(overlay.contentItem, "exitAppOption")
        verify(findChild(overlay.contentItem, "minimizeToTrayOption").checked)
        mouseClick(exitOption)
        compare(win.selectedCloseBehavior, "exit")
        verify(exitOption.checked)
        mouseClick(remember)
        verify(remember.checked)
        mouseClick(findChild(overlay.contentItem, "closeChoiceOkButton"))
        compare(trayHandler.closeBehavior, "exit")
        compare(trayHandler.callCount("exitApplication"), 1)
        verify(overlay.visible, "the overlay stays while the application quits")

        // A blocked exit leaves the overlay; a new close request resets it to the tray option.
        trayHandler.closeBehavior = "ask"
        win.close()
        compare(win.selectedCloseBehavior, "tray")
        verify(!remember.checked)
        verify(findChild(overlay.contentItem, "minimizeToTrayOption").checked)
        verify(!exitOption.checked)
    }

    function test_okWithoutChoiceGoesToTray() {
        const win = createMain()
        win.close()
        const overlay = findChild(win, "closeChoiceOverlay")
        tryCompare(overlay, "opened", true)
        mouseClick(findChild(overlay.contentItem, "closeChoiceOkButton"))
        compare(trayHandler.callCount("minimizeToTray"), 1)
        compare(trayHandler.callCount("exitApplication"), 0)
        compare(trayHandler.closeBehavior, "ask", "stored without the check box")
        verify(!overlay.visible)
        verify(!win.visible)

        trayHandler.showWindowRequested()
        verify(win.visible)
        compare(win.visibility, Window.Windowed)
    }

    // Escape dismisses it as its close button does (tst_overlayKeyboard); a press beside the card
    // does nothing.
    function test_dismissAndPressBeside() {
        const win = createMain()
        win.close()
        const overlay = findChild(win, "closeChoiceOverlay")
        tryCompare(overlay, "opened", true)
        compare(overlay.closePolicy, Popup.CloseOnEscape)
        mouseClick(overlay.contentItem, 5, 5)
        verify(overlay.visible, "closed by a press beside the card")
        mouseClick(findChild(overlay.contentItem, "closeChoiceDismissButton"))
        verify(!overlay.visible)
        verify(win.visible)
        compare(trayHandler.callCount("exitApplication") + trayHandler.callCount("minimizeToTray"), 0)
    }

    function test_trayTexts() {
        const win = createMain()
        compare(trayHandler.callCount("setMenuTranslations"), 1)
        compare(Object.keys(trayHandler.menuTranslations).sort(),
                ["ask_every_time", "close_behavior", "exit_application", "minimize_to_tray",
                 "open_app"])
        const before = Translations.currentLanguage
        Translations.currentLanguage = "zh-Hant"
        compare(trayHandler.callCount("setMenuTranslations"), 2)
        compare(trayHandler.menuTranslations["open_app"], Translations.t("open_app"))
        Translations.currentLanguage = before
    }

    function test_messageDialog() {
        const win = createMain()
        win.showMessage("", "<b>not markup</b>")
        const dialog = shownPopup(win, "messageDialog")
        verify(dialog)
        compare(dialog.messageTitle, "Notice")
        compare(dialog.width, Math.min(win.width - 36, 340))
        const body = findChild(dialog.contentItem, "messageBodyText")
        compare(body.text, "<b>not markup</b>")
        compare(body.textFormat, Text.PlainText)
        win.showMessage("Second", undefined)
        compare([dialog.messageTitle, dialog.messageText], ["Second", ""])
        // A file's path is one long word: it breaks inside the dialog.
        win.showMessage("Path", "Kept as: /home/user/" + "folder/".repeat(30) + "tavlo.ini.refused")
        tryVerify(function () { return body.lineCount > 2 })
        verify(body.contentWidth <= body.width, body.contentWidth + " > " + body.width)
        dialog.close()
    }

    // The window shows the body through the sanitizer: what reaches the rich-text item has the
    // text and the web link, and nothing to load.
    function test_sanitizedAnnouncementHtml() {
        const win = createMain()
        const html = win.sanitizedAnnouncementHtml(
            "<p>a<<img>img src=\"http://127.0.0.1:9/x.png\">b <a href=\"https://x.invalid/\">e</a></p>")
        verify(html.indexOf("<img") < 0, html)
        verify(html.indexOf("img src=") >= 0, "the text of the trick stays: " + html)
        verify(html.indexOf("href=\"https://x.invalid/\"") >= 0, html)
        compare(win.sanitizedAnnouncementHtml(undefined), "")
    }

    // Pixels of the item within a small distance of the colour, as the window shows it.
    // (grabImage crops the window at the item's own x and y: the whole window is grabbed from
    // its root item, and the item's area read out of it.)
    function pixelsNear(item, color) {
        let root = item
        while (root.parent)
            root = root.parent
        const image = grabImage(root)
        const at = item.mapToItem(root, 0, 0)
        let count = 0
        for (let x = Math.ceil(at.x); x < at.x + item.width && x < image.width; ++x) {
            for (let y = Math.ceil(at.y); y < at.y + item.height && y < image.height; ++y) {
                const p = image.pixel(x, y)
                if (Math.abs(p.r - color.r) < 0.08 && Math.abs(p.g - color.g) < 0.08
                        && Math.abs(p.b - color.b) < 0.08)
                    ++count
            }
        }
        return count
    }

    // The body is drawn in the dialog's font whatever it asked for, its web links in the theme's
    // accent colour, and a link whose target was dropped as plain text.
    function test_announcementBodyTakesTheDialogsLook() {
        const win = createMain()
        tryVerify(function () { return findChild(win, "mainContent") !== null })
        const words = "Routes in the region restart tonight at midnight. ".repeat(8).trim()
        win.showAnnouncementDialog({ id: 5, title: "Look", content:
            "<p style=\"font-size:9pt\"><font size=\"1\" face=\"Serif\">" + words
            + "</font></p>" })
        const dialog = shownPopup(win, "announcementDialog")
        verify(dialog)
        const body = findChild(dialog.contentItem, "announcementContent")
        const reference = createTemporaryQmlObject(
            "import QtQuick; import appclient; Text { textFormat: Text.PlainText; "
            + "wrapMode: Text.Wrap; font.pixelSize: Theme.bodyFontSize; lineHeight: 1.25 }",
            testCase)
        tryVerify(function () { return body.width > 0 && body.contentHeight > 0 })
        reference.width = body.width
        reference.text = words
        // (A rich text's lineCount is not kept; its height tells the lines and their size.)
        fuzzyCompare(body.contentHeight, reference.contentHeight, 5,
                     "the body's font is not the dialog's")

        win.showAnnouncementDialog({ id: 6, title: "Links", content:
            "<p><a href=\"https://x.invalid/\">WWWWWWWW</a></p>"
            + "<p><a href=\"javascript:alert(1)\">MMMMMMMM</a></p>" })
        tryVerify(function () { return body.text.indexOf("MMMMMMMM") >= 0 })
        tryVerify(function () { return pixelsNear(body, Theme.accentColor) > 0 }, 3000,
                  "no link in the accent colour")
        compare(pixelsNear(body, Qt.rgba(0, 0, 1, 1)), 0, "a link in the reader's own blue")
        compare(body.linkAt(body.width / 4, body.height * 3 / 4), "",
                "a dropped target is still a link")
        verify(body.linkAt(body.width / 8, body.height / 4).startsWith("https://x.invalid"))
        dialog.close()
    }

    // Marks with nothing to stand on, and marks stacked past their limit, stay with the text:
    // nothing of the title or the body is drawn in the dialog's left padding.
    function test_announcementMarksStayInsideTheText() {
        const win = createMain()
        tryVerify(function () { return findChild(win, "mainContent") !== null })
        const marks = "\u0334\u0335\u0336\u0337\u0338\u0301\u0302\u0316\u0317".repeat(4)
        win.showAnnouncementDialog({ id: 8, title: marks + "Notice " + marks, content:
            "<p>" + marks + "Body " + marks + "</p><p>" + marks + "</p>" })
        const dialog = shownPopup(win, "announcementDialog")
        verify(dialog)
        const title = findChild(dialog.contentItem, "announcementTitleText")
        const body = findChild(dialog.contentItem, "announcementContent")
        tryVerify(function () { return body.contentHeight > 0 && title.contentWidth > 0 })
        let root = dialog.contentItem
        while (root.parent)
            root = root.parent
        const background = Theme.elevatedSurfaceColor
        // Drawn first: the text shows in its own place.
        tryVerify(function () { return pixelsNear(title, Theme.textColor) > 0 })
        const image = grabImage(root)
        const at = dialog.contentItem.mapToItem(root, 0, 0)
        const textLeft = title.mapToItem(root, 0, 0).x
        compare(body.mapToItem(root, 0, 0).x, textLeft)
        const divider = findChild(dialog.contentItem, "announcementDivider")
        const dividerTop = divider.mapToItem(root, 0, 0).y
        let drawn = 0
        // Between the dialog's border and its text, from the top of the dialog to its bottom
        // (its rounded corners and the divider's rows aside).
        const corner = dialog.background.radius
        for (let x = Math.ceil(at.x) + 2; x < textLeft - 1; ++x) {
            for (let y = Math.ceil(at.y + corner); y < at.y + dialog.height - corner; ++y) {
                if (y >= dividerTop - 1 && y <= dividerTop + divider.height + 1)
                    continue
                const p = image.pixel(x, y)
                if (Math.abs(p.r - background.r) + Math.abs(p.g - background.g)
                        + Math.abs(p.b - background.b) > 0.3)
                    ++drawn
            }
        }
        compare(drawn, 0, "marks drawn in the dialog's padding")
        dialog.close()
    }

    // A web link of an announcement that nothing on the desktop opens is shown under the body
    // with "Copy Link", until the dialog closes; a link that is not a web address opens nothing
    // and shows nothing.
    function test_announcementLinkNotOpened() {
        const win = createMain()
        tryVerify(function () { return findChild(win, "mainContent") !== null })
        urlOpener.outcome = "failed"
        // A body longer than the dialog may grow.
        const words = "<p>" + "Routes in the region restart tonight at midnight. ".repeat(120)
                      + "</p>"
        win.showAnnouncementDialog({ id: 9, title: "Links", content:
            "<p><a href=\"https://x.invalid/a\">news</a></p>" + words })
        const dialog = shownPopup(win, "announcementDialog")
        verify(dialog)
        const body = findChild(dialog.contentItem, "announcementContent")
        const note = dialog.unopenedLink
        body.linkActivated("file:///etc/passwd")
        compare(testHarness.openedUrls, [])
        verify(!note.visible)
        body.linkActivated("https://x.invalid/a")
        compare(testHarness.openedUrls, ["https://x.invalid/a"])
        tryVerify(function () { return note.visible })
        compare(note.message, Translations.t("link_not_opened_message"))
        compare(findChild(note, "unopenedAddress").text, "https://x.invalid/a")
        const copy = findChild(note, "copyLinkButton")
        verify(copy.visible)
        compare(copy.text, "Copy Link")
        // The note has its whole height in the dialog, under the body, which scrolls.
        const flick = findChild(dialog.contentItem, "announcementFlick")
        tryVerify(function () { return Math.abs(note.height - note.implicitHeight) < 1 })
        verify(dialog.height <= win.height * 0.8 + 1)
        verify(flick.contentHeight > flick.height)
        verify(note.mapToItem(dialog.contentItem, 0, 0).y
               >= flick.mapToItem(dialog.contentItem, 0, flick.height).y)
        verify(note.mapToItem(dialog.contentItem, 0, note.height).y <= dialog.contentItem.height + 1,
               "the note runs out of the dialog")
        dialog.close()
        tryCompare(dialog, "visible", false)
        verify(!note.visible)
        urlOpener.outcome = "opened"
        win.showAnnouncementDialog({ id: 9, title: "Links", content:
            "<p><a href=\"https://x.invalid/a\">news</a></p>" })
        verify(shownPopup(win, "announcementDialog"))
        verify(!note.visible)
        dialog.close()
    }

    function test_popupAnnouncementOpensOnce() {
        auth.isLoggedIn = true
        const win = createMain()
        finishVersionCheck()
        announcement.popupAnnouncements = [{
            id: 7, title: "  ", content: "<p>Read <a href=\"file:///etc/passwd\">this</a></p>"
        }]
        verify(!win.canShowStartupAnnouncement)
        // Seen in the emissions themselves, not by polling: a busy display may run the timer out
        // between two looks, and its clock runs apart from the wall clock.
        const openTimer = findChild(win, "announcementOpenTimer")
        compare(openTimer.interval, 300)
        let atReady = null
        let shownWhenFired = null
        const onReady = function () {
            if (win.canShowStartupAnnouncement && atReady === null)
                atReady = { shown: shownPopup(win, "announcementDialog") !== null,
                            waiting: openTimer.running }
        }
        const onFired = function () {
            if (shownWhenFired === null)
                shownWhenFired = shownPopup(win, "announcementDialog") !== null
        }
        win.canShowStartupAnnouncementChanged.connect(onReady)
        openTimer.triggered.connect(onFired)
        tryVerify(function () { return shownWhenFired !== null }, 10000)
        win.canShowStartupAnnouncementChanged.disconnect(onReady)
        openTimer.triggered.disconnect(onFired)
        compare(atReady, { shown: false, waiting: true }, "opened without the delay")
        verify(shownWhenFired, "the delay ran out without opening the pop-up")
        const dialog = findChild(win, "announcementDialog")
        compare(win.lastPopupAnnouncementId, 7)
        compare(findChild(win, "announcementPage"), null, "no announcement page is made for it")
        compare(findChild(dialog.contentItem, "announcementTitleText").text, "Notice")

        const body = findChild(dialog.contentItem, "announcementContent")
        body.linkActivated("file:///etc/passwd")
        compare(testHarness.openedUrls, [])
        body.linkActivated("https://example.invalid/news")
        compare(testHarness.openedUrls, ["https://example.invalid/news"])
        verify(dialog.visible, "a link closed the dialog")
        dialog.close()
        tryCompare(dialog, "visible", false)

        // Sign out and in: the back end empties and refills the list.
        announcement.popupAnnouncements = []
        auth.isLoggedIn = false
        auth.isLoggedIn = true
        announcement.popupAnnouncements = [{ id: 7, title: "Again", content: "" }]
        const timer = findChild(win, "announcementOpenTimer")
        verify(timer.running)
        tryCompare(timer, "running", false)
        verify(!dialog.visible, "the same announcement opened twice")

        announcement.popupAnnouncements = [{ id: 8, title: "New", content: "" }]
        tryCompare(dialog, "visible", true)
        compare(findChild(dialog.contentItem, "announcementTitleText").text, "New")
        dialog.close()
    }

    function test_startupDialogsOneAtATime_data() {
        return [
            { tag: "pop-ups listed before the check ends", listed: "beforeCheck" },
            { tag: "pop-ups listed while the offer is open", listed: "withOffer" },
            { tag: "session restored after the check", listed: "afterSession" }
        ]
    }

    // An update offer and a pop-up announcement at start-up: the offer opens first, the
    // announcement only once the offer is closed, and never both at once, so the click that
    // closes the offer meets nothing else.
    function test_startupDialogsOneAtATime(data) {
        auth.isLoggedIn = true
        versionChecker.updateAvailable = true
        versionChecker.downloadUrl = "https://127.0.0.1:9/installer.run"
        versionChecker.latestVersion = "1.6.3"
        const popups = [{ id: 21, title: "Maintenance", content: "<p>Tonight</p>" }]
        if (data.listed === "beforeCheck")
            announcement.popupAnnouncements = popups
        if (data.listed === "afterSession")
            auth.isInitializing = true
        const win = createMain()
        const updateSlot = findChild(win, "appUpdateDialogSlot")
        const announcementSlot = findChild(win, "announcementDialogSlot")
        const openTimer = findChild(win, "announcementOpenTimer")
        let together = 0
        const watch = function () {
            if (updateSlot.shown && announcementSlot.shown)
                ++together
        }
        let fired = 0
        const onFired = function () { ++fired }
        updateSlot.shownChanged.connect(watch)
        announcementSlot.shownChanged.connect(watch)
        openTimer.triggered.connect(onFired)
        try {
            finishVersionCheck()
            if (data.listed === "afterSession") {
                announcement.popupAnnouncements = popups
                auth.isInitializing = false
            }
            tryVerify(function () { return updateSlot.shown }, 10000, "no update offer")
            if (data.listed === "withOffer")
                announcement.popupAnnouncements = popups
            // Every wait the pop-up had runs out while the offer is open, and opens nothing.
            verify(openTimer.running || fired > 0, "the pop-up was never waited for")
            tryVerify(function () { return !openTimer.running }, 5000)
            verify(!announcementSlot.shown, "the announcement opened over the update offer")

            const updateDialog = findChild(win, "appUpdateDialog")
            tryCompare(updateDialog, "opened", true)
            // The offer opened by itself: the user reads it before clicking.
            verify(userTime.pass(600), "the offer was not drawn")
            mouseClick(findChild(updateDialog.contentItem, "updateLeftButton"))
            verify(!updateSlot.shown)
            verify(!announcementSlot.shown, "the announcement opened without its delay")
            tryVerify(function () { return announcementSlot.shown }, 5000,
                      "the announcement did not follow the closed offer")
            compare(win.lastPopupAnnouncementId, 21)
            verify(!updateSlot.shown)

            // The download the offer started fails meanwhile, or a check's result comes: the
            // update dialog waits for the announcement, then shows the failure.
            appUpdater.errorKey = "update_download_failed"
            appUpdater.operationFailed("update_download_failed")
            versionChecker.checkFinished(true)
            verify(!updateSlot.shown, "the update dialog opened over the announcement")
            findChild(win, "announcementDialog").close()
            tryVerify(function () { return updateSlot.shown })
            compare(updateDialog.failureKey, "update_download_failed")
            updateDialog.close()
            tryVerify(function () { return !updateSlot.shown })
            compare(together, 0, "the update dialog and the announcement were open together")
        } finally {
            updateSlot.shownChanged.disconnect(watch)
            announcementSlot.shownChanged.disconnect(watch)
            openTimer.triggered.disconnect(onFired)
        }
    }

    function test_pickedAnnouncementOpensAtOnce() {
        const win = createMain()
        tryVerify(function () { return findChild(win, "mainContent") !== null })
        findChild(win, "mainContent").announcementSelected({ id: 3, title: "Picked",
                                                             content: "<b>x</b>" })
        const dialog = shownPopup(win, "announcementDialog")
        verify(dialog)
        compare(win.lastPopupAnnouncementId, 0)
        win.showAnnouncementDialog(undefined)
        compare(win.activeAnnouncement.id, 3)
        const flick = findChild(dialog.contentItem, "announcementFlick")
        tryVerify(function () { return dialog.height > 0 && dialog.height < 300 }, 5000,
                  "a short body gives a short dialog")

        // A long body scrolls inside a dialog of at most 0.8 of the window's height.
        win.showAnnouncementDialog({ id: 4, title: "Long", content: "<p>line</p>".repeat(200) })
        tryVerify(function () { return flick.contentHeight > 2000 })
        // The layout settles on the next polish of the window.
        tryVerify(function () { return flick.height > 96 && flick.height < flick.contentHeight },
                  2000, "the body's view does not follow the long body")
        verify(dialog.height <= win.height * 0.8 + 1,
               "dialog " + dialog.height + " in a window of " + win.height)
        verify(flick.interactive)
        compare(dialog.width, Math.min(win.width - 36, 360))
        dialog.close()
    }
}
