import QtQuick
import QtTest
import appclient

// The announcement page: the deferred first load and its overlay, the once-per-user rule, the
// pull-down refresh, how failures reach the user, the row titles, the selection, and the reset at
// sign-out.
Item {
    id: root
    width: 420
    height: 720

    Rectangle {
        id: stage
        anchors.fill: parent
        color: Theme.contentBackgroundColor
    }

    TestCase {
        id: testCase
        name: "AnnouncementPage"
        when: windowShown

        Component {
            id: pageComponent
            AnnouncementPage {
                width: 400
                height: 700
            }
        }

        SignalSpy { id: selectedSpy; signalName: "announcementSelected" }

        function entry(id, title) {
            return { "id": id, "title": title, "content": "<p>Body " + id + "</p>", "show": true,
                     "pinned": false, "popup": false, "created_at": 1765000000 + id,
                     "updated_at": 1765000000 + id }
        }

        function init() {
            auth.resetFake()
            auth.isLoggedIn = true
            announcement.isLoading = false
            announcement.pageAnnouncements = []
            announcement.hasFetchedPageAnnouncements = false
            announcement.panelAnnouncements = [entry(1, "Welcome"), entry(2, "Maintenance"),
                                               entry(3, "Plans")]
            announcement.fetchError = ""
            announcement.setBlockingMs("ensurePageAnnouncements", 0)
            announcement.setBlockingMs("fetchPageAnnouncements", 0)
            announcement.clearCalls()
        }

        function createPage(props) {
            const page = createTemporaryObject(pageComponent, stage, props || {})
            verify(page)
            selectedSpy.target = page
            selectedSpy.clear()
            return page
        }

        // A page whose first load is done.
        function loadedPage() {
            const page = createPage({ "active": true })
            tryVerify(function () { return announcement.hasFetchedPageAnnouncements })
            tryVerify(function () { return !page.showingPageLoading })
            return page
        }

        function rows(page) {
            const found = []
            const children = page.announcementList.contentItem.children
            for (let i = 0; i < children.length; ++i) {
                if (children[i].objectName === "announcementRow" && children[i].visible)
                    found.push(children[i])
            }
            found.sort(function (a, b) { return a.y - b.y })
            return found
        }

        function rowTitles(page) {
            return rows(page).map(function (row) {
                return findChild(row, "announcementRowTitle").text
            })
        }

        // A real drag of the list, down past the trigger distance, then a release.
        function pullDown(page) {
            const pull = findChild(page, "pullToRefresh")
            let y = 60
            mousePress(page.announcementList, 200, y)
            for (let i = 0; i < 200 && pull.pullDistance < pull.triggerDistance + 20; ++i) {
                y += 4
                mouseMove(page.announcementList, 200, y, 5, Qt.LeftButton)
            }
            mouseRelease(page.announcementList, 200, y)
        }

        // A reference animation started with the activation measures time on the animation
        // clock, which also drives the page's timer; the wall clock of a busy display runs apart.
        QtObject { id: clock; property real ms: 0 }
        NumberAnimation {
            id: clockAnim
            target: clock
            property: "ms"
            from: 0
            to: 6000
            duration: 6000
        }

        function test_firstActivationWaitsThenFetches() {
            announcement.setBlockingMs("ensurePageAnnouncements", 200)
            const page = createPage()
            const overlay = findChild(page, "pageLoadingOverlay")
            let calledAt = -1
            let overlayDuringFetch = false
            let fetchDoneWhenOverlayLeft = false
            const onStarted = function (method) {
                if (method !== "ensurePageAnnouncements")
                    return
                calledAt = clock.ms
                overlayDuringFetch = overlay.active
            }
            const onOverlay = function () {
                if (!overlay.active)
                    fetchDoneWhenOverlayLeft = announcement.hasFetchedPageAnnouncements
                                               && !announcement.isLoading
            }
            announcement.blockingCallStarted.connect(onStarted)
            overlay.activeChanged.connect(onOverlay)

            page.active = true
            clockAnim.restart()
            verify(overlay.active)
            verify(page.pendingPageRefresh)
            compare(announcement.callCount("ensurePageAnnouncements"), 0)
            tryVerify(function () { return !overlay.active })
            announcement.blockingCallStarted.disconnect(onStarted)
            overlay.activeChanged.disconnect(onOverlay)

            // The fetch waited for the page's 280 ms timer with the overlay up, and the overlay
            // left only with the fetch done.
            compare(page.deferredAnnouncementRefreshTimer.interval, 280)
            // The reference may start a frame late.
            verify(calledAt >= 250, "fetched " + calledAt + " ms after the activation")
            verify(overlayDuringFetch)
            verify(fetchDoneWhenOverlayLeft)
            compare(announcement.callCount("ensurePageAnnouncements"), 1)
            compare(rowTitles(page), ["Welcome", "Maintenance", "Plans"])
            verify(!page.pendingPageRefresh)
        }

        function test_secondActivationNeitherWaitsNorFetches() {
            const page = loadedPage()
            const requests = announcement.pageRequestCount
            page.active = false
            page.active = true
            verify(!page.showingPageLoading)
            verify(!page.pendingPageRefresh)
            verify(!page.deferredAnnouncementRefreshTimer.running)
            compare(announcement.pageRequestCount, requests)
            compare(rowTitles(page), ["Welcome", "Maintenance", "Plans"])
        }

        function test_timerWaitsWhileAnotherFetchRuns() {
            announcement.isLoading = true
            const page = createPage({ "active": true })
            let fired = 0
            const onFired = function () { fired += 1 }
            page.deferredAnnouncementRefreshTimer.triggered.connect(onFired)
            tryVerify(function () { return fired >= 2 })
            compare(announcement.callCount("ensurePageAnnouncements"), 0)
            verify(page.pendingPageRefresh && page.showingPageLoading)
            announcement.isLoading = false
            tryCompare(announcement, "hasFetchedPageAnnouncements", true)
            page.deferredAnnouncementRefreshTimer.triggered.disconnect(onFired)
            compare(announcement.callCount("ensurePageAnnouncements"), 1)
            verify(!page.showingPageLoading)
        }

        function test_pullWhileOverlayIsUpDoesNothing() {
            announcement.setBlockingMs("ensurePageAnnouncements", 600)
            const page = createPage({ "active": true })
            verify(page.showingPageLoading)
            verify(!findChild(page, "pullToRefresh").enabled)
            pullDown(page)
            page.manualRefreshAnnouncements()  // refused while a manual refresh runs too
            tryVerify(function () { return !page.showingPageLoading })
            compare(announcement.callCount("fetchPageAnnouncements"), 1)
            verify(!page.manualRefreshInProgress)
        }

        function test_failedManualRefreshFlashesAndKeepsTheList() {
            const page = loadedPage()
            announcement.fetchError = "Connection timed out"
            announcement.setBlockingMs("fetchPageAnnouncements", 150)
            let overlayDuringFetch = false
            const onStarted = function () { overlayDuringFetch = page.showingPageLoading }
            announcement.blockingCallStarted.connect(onStarted)
            pullDown(page)
            tryVerify(function () { return !page.manualRefreshInProgress })
            announcement.blockingCallStarted.disconnect(onStarted)
            verify(overlayDuringFetch)
            compare(announcement.callCount("fetchPageAnnouncements"), 1)
            compare(rowTitles(page), ["Welcome", "Maintenance", "Plans"])
            compare(page.errorMessage, "")
            verify(!findChild(page, "announcementErrorText").visible)
            const flash = page.flashMessage
            verify(flash.active)
            verify(!flash.success)
            compare(flash.title, "Connection error")
            compare(flash.message, "Please restart the app and try again.")
        }

        function test_failureTexts_data() {
            return [
                { tag: "not logged in", error: "Not logged in",
                  inline: "Please log in to continue", flash: "" },
                { tag: "no panel message", error: "Failed to fetch announcements",
                  inline: "Failed to fetch announcements", flash: "" },
                { tag: "rate limited", error: "Too many requests",
                  inline: "Too many requests, please try again later", flash: "" },
                { tag: "panel message", error: "Maintenance in progress",
                  inline: "Maintenance in progress", flash: "" },
                { tag: "sign-in expired", error: "Authentication expired, please log in again",
                  inline: "", flash: "Sign-in required",
                  message: "Your session is no longer valid. Please sign in again." },
                { tag: "no connection", error: "Unable to connect to server", inline: "",
                  flash: "Connection error", message: "Please restart the app and try again." }
            ]
        }

        function test_failureTexts(data) {
            announcement.fetchError = data.error
            const page = createPage({ "active": true })
            tryVerify(function () { return !page.showingPageLoading })
            compare(page.errorMessage, data.inline)
            const errorText = findChild(page, "announcementErrorText")
            compare(errorText.visible, data.inline !== "")
            compare(errorText.textFormat, Text.PlainText)
            compare(findChild(page, "announcementEmptyNote").visible, data.inline === "")
            compare(page.flashMessage.active, data.flash !== "")
            if (data.flash !== "") {
                compare(page.flashMessage.title, data.flash)
                compare(page.flashMessage.message, data.message)
            }
        }

        function test_rowTitlesArePlainText() {
            announcement.panelAnnouncements = [entry(1, "  Spaced  "), entry(2, "<b>x</b>"),
                                               entry(3, "   "), entry(4, null)]
            const page = loadedPage()
            compare(rowTitles(page), ["Spaced", "<b>x</b>", "Announcement 3", "Announcement 4"])
            const markup = findChild(rows(page)[1], "announcementRowTitle")
            compare(markup.textFormat, Text.PlainText)
            compare(markup.lineCount, 1)
            compare(rows(page)[0].height, 58)
            verify(findChild(page, "announcementCard").visible)
        }

        // A title is cut before it is laid out, by what it costs: a server's title of thousands
        // of characters or of emoji costs a row no more than a real one. The cut never leaves
        // half a character and ends with an ellipsis.
        function test_longTitlesAreCut_data() {
            const emoji = "\u{1F600}"
            return [
                { tag: "at the limit", title: "t".repeat(200), shown: "t".repeat(200) },
                { tag: "past the limit", title: " " + "t".repeat(65536),
                  shown: "t".repeat(200) + "\u2026" },
                { tag: "a pair across the cut", title: "t".repeat(199) + emoji + "tail",
                  shown: "t".repeat(199) + "\u2026" },
                { tag: "a pair before the cut", title: "t".repeat(198) + emoji + "tail",
                  shown: "t".repeat(198) + emoji + "\u2026" },
                { tag: "emoji past their limit", title: emoji.repeat(100),
                  shown: emoji.repeat(12) + "\u2026" }
            ]
        }

        function test_longTitlesAreCut(data) {
            announcement.panelAnnouncements = [entry(1, data.title)]
            const page = loadedPage()
            compare(rowTitles(page), [data.shown])
        }

        function test_emptyListShowsTheNote() {
            announcement.panelAnnouncements = []
            const page = loadedPage()
            verify(findChild(page, "announcementEmptyNote").visible)
            verify(!findChild(page, "announcementCard").visible)
            compare(rows(page).length, 0)
        }

        function test_clickHandsTheEntryOn() {
            const page = loadedPage()
            mouseClick(rows(page)[1])
            compare(selectedSpy.count, 1)
            compare(selectedSpy.signalArguments[0][0].id, 2)
            compare(selectedSpy.signalArguments[0][0].content, "<p>Body 2</p>")
        }

        function test_signOutClearsTheErrorAndBothLoadingFlags() {
            announcement.fetchError = "Failed to fetch announcements"
            const page = createPage({ "active": true })
            tryCompare(page, "errorMessage", "Failed to fetch announcements")
            page.pendingPageRefresh = true
            page.manualRefreshInProgress = true
            auth.isLoggedIn = false
            compare(page.errorMessage, "")
            verify(!page.pendingPageRefresh)
            verify(!page.manualRefreshInProgress)
        }
    }
}
