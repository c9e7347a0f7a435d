import QtQuick
import appclient
import "announcementText.js" as AnnouncementText

// The announcement section: the signed-in user's announcements by title in one card. The list is
// loaded once per user when the page first shows (after a short settling delay), refreshed by a
// pull-down, and a click hands the entry to the window's announcement dialog.
Item {
    id: announcementPage

    property bool active: false
    property bool pendingPageRefresh: false
    property bool manualRefreshInProgress: false
    property string errorMessage: ""
    // Raised on every list change: rows read their entry through an invokable, which a binding
    // cannot watch by itself.
    property int listRevision: 0

    readonly property int sectionSpacing: 14
    readonly property int cardRadius: 14
    readonly property int rowHeight: 58
    readonly property int bodySize: Theme.bodyFontSize
    readonly property int metaSize: Theme.metaFontSize

    readonly property int announcementCount: announcement.pageAnnouncementCount
    readonly property bool showingPageLoading: manualRefreshInProgress
                                               || (!announcement.hasFetchedPageAnnouncements
                                                   && (pendingPageRefresh || announcement.isLoading))

    property alias deferredAnnouncementRefreshTimer: deferredAnnouncementRefreshTimer
    property alias announcementList: announcementList
    property alias flashMessage: flashMessage

    signal announcementSelected(var item)

    function ensureAnnouncementsLoaded() {
        if (!auth.isLoggedIn) {
            pendingPageRefresh = false
            errorMessage = ""
            return
        }
        if (announcement.hasFetchedPageAnnouncements) {
            pendingPageRefresh = false
            errorMessage = ""
            announcement.ensurePageAnnouncements()
            return
        }
        pendingPageRefresh = true
        deferredAnnouncementRefreshTimer.restart()
    }

    function manualRefreshAnnouncements() {
        if (!auth.isLoggedIn || manualRefreshInProgress)
            return
        manualRefreshInProgress = true
        pendingPageRefresh = false
        errorMessage = ""
        Qt.callLater(announcementPage.runManualRefresh)
    }

    function runManualRefresh() {
        if (!manualRefreshInProgress)
            return
        if (!announcement.fetchPageAnnouncements())
            manualRefreshInProgress = false
    }

    function showAnnouncementFailure(error) {
        const key = Translations.errorKey(error)
        const message = key !== "" ? Translations.t(key) : Translations.translateError(error)
        if (key === "error_auth_expired") {
            errorMessage = ""
            flashMessage.showError(Translations.t("error_auth_expired_title"), message)
        } else if (key === "error_timeout" || key === "error_connection") {
            errorMessage = ""
            flashMessage.showError(Translations.t("error_connection_restart_title"),
                                   Translations.t("error_connection_restart_message"))
        } else {
            errorMessage = message
        }
    }

    function announcementTitle(item, index) {
        return AnnouncementText.shownTitle(item ? item.title : undefined,
                                           Translations.t("announcement") + " " + (index + 1),
                                           function (text) { return richTextSanitizer.title(text) })
    }

    onActiveChanged: {
        if (active) {
            ensureAnnouncementsLoaded()
            return
        }
        deferredAnnouncementRefreshTimer.stop()
        pendingPageRefresh = false
        manualRefreshInProgress = false
    }

    Component.onCompleted: {
        if (active)
            ensureAnnouncementsLoaded()
    }

    Timer {
        id: deferredAnnouncementRefreshTimer
        objectName: "deferredAnnouncementRefreshTimer"
        interval: 280
        repeat: false
        onTriggered: {
            if (!announcementPage.active) {
                announcementPage.pendingPageRefresh = false
                return
            }
            // Another announcement fetch is waiting for the panel: wait for it to end.
            if (announcement.isLoading && !announcement.hasFetchedPageAnnouncements) {
                restart()
                return
            }
            announcement.ensurePageAnnouncements()
            announcementPage.pendingPageRefresh = false
        }
    }

    Connections {
        target: auth

        function onIsLoggedInChanged() {
            if (auth.isLoggedIn)
                return
            announcementPage.pendingPageRefresh = false
            announcementPage.manualRefreshInProgress = false
            announcementPage.errorMessage = ""
        }

        function onLoginSucceeded() {
            if (announcementPage.active)
                announcementPage.ensureAnnouncementsLoaded()
        }

        function onSessionRestored() {
            if (announcementPage.active)
                announcementPage.ensureAnnouncementsLoaded()
        }
    }

    Connections {
        target: announcement

        function onPageAnnouncementsChanged() {
            announcementPage.listRevision += 1
            announcementPage.errorMessage = ""
            announcementPage.pendingPageRefresh = false
            announcementPage.manualRefreshInProgress = false
        }

        function onOperationFailed(error) {
            if (!announcementPage.active)
                return
            announcementPage.pendingPageRefresh = false
            announcementPage.manualRefreshInProgress = false
            announcementPage.showAnnouncementFailure(error)
        }
    }

    // The flickable of the page: a list, so a long list creates rows only as they come into view.
    // Its header holds the error line and the notes; the rows form the card.
    // Tab brings each row into view.
    FocusInView { flickable: announcementList }

    ListView {
        id: announcementList
        objectName: "announcementList"
        anchors.fill: parent
        clip: true
        boundsBehavior: Flickable.DragOverBounds
        model: announcementPage.announcementCount
        spacing: 0

        header: Column {
            id: headerColumn
            width: announcementList.width
            spacing: announcementPage.sectionSpacing
            bottomPadding: announcementPage.announcementCount > 0 && visibleChildrenCount() > 0
                           ? announcementPage.sectionSpacing : 0

            function visibleChildrenCount() {
                return (errorText.visible ? 1 : 0) + (fetchingNote.visible ? 1 : 0)
                        + (emptyNote.visible ? 1 : 0)
            }

            Text {
                id: errorText
                objectName: "announcementErrorText"
                width: headerColumn.width
                visible: announcementPage.errorMessage !== ""
                text: announcementPage.errorMessage
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                color: Theme.dangerColor
                font.pixelSize: announcementPage.metaSize
            }

            Text {
                id: fetchingNote
                objectName: "announcementFetchingNote"
                width: headerColumn.width
                visible: announcement.isLoading && announcementPage.announcementCount === 0
                         && !announcementPage.showingPageLoading
                topPadding: 32
                text: Translations.t("fetching")
                horizontalAlignment: Text.AlignHCenter
                color: Theme.mutedTextColor
                font.pixelSize: announcementPage.bodySize
            }

            Text {
                id: emptyNote
                objectName: "announcementEmptyNote"
                width: headerColumn.width
                visible: !announcement.isLoading && !announcementPage.showingPageLoading
                         && announcementPage.announcementCount === 0
                         && announcementPage.errorMessage === ""
                topPadding: 32
                text: Translations.t("no_available_announcements")
                horizontalAlignment: Text.AlignHCenter
                color: Theme.mutedTextColor
                font.pixelSize: announcementPage.bodySize
            }
        }

        footer: Item {
            width: announcementList.width
            height: 8
        }

        delegate: AnnouncementRow {
            required property int index

            width: announcementList.width
            height: announcementPage.rowHeight
            radius: announcementPage.cardRadius
            first: index === 0
            last: index === announcementPage.announcementCount - 1
            titleText: {
                announcementPage.listRevision
                return announcementPage.announcementTitle(announcement.getPageAnnouncement(index),
                                                          index)
            }
            fontSize: announcementPage.bodySize
            onClicked: announcementPage.announcementSelected(
                           announcement.getPageAnnouncement(index))
        }

        // The card under the rows and its border over them, as high as the rows together.
        Rectangle {
            id: announcementCard
            objectName: "announcementCard"
            parent: announcementList.contentItem
            y: 0
            z: -1
            width: announcementList.width
            height: announcementPage.announcementCount * announcementPage.rowHeight
            visible: announcementPage.announcementCount > 0
            radius: announcementPage.cardRadius
            color: Theme.surfaceColor
        }

        Rectangle {
            objectName: "announcementCardBorder"
            parent: announcementList.contentItem
            y: 0
            z: 10
            width: announcementCard.width
            height: announcementCard.height
            visible: announcementCard.visible
            radius: announcementPage.cardRadius
            color: "transparent"
            border.width: 1
            border.color: Theme.dividerColor
        }
    }

    PullToRefresh {
        id: pullToRefresh
        objectName: "pullToRefresh"
        anchors.fill: parent
        targetFlickable: announcementList
        enabled: announcementPage.active && auth.isLoggedIn && !announcementPage.showingPageLoading
        refreshing: announcementPage.manualRefreshInProgress && announcement.isLoading
        onRefreshRequested: announcementPage.manualRefreshAnnouncements()
    }

    PageLoadingOverlay {
        id: pageLoadingOverlay
        objectName: "pageLoadingOverlay"
        active: announcementPage.showingPageLoading
    }

    FlashMessage {
        id: flashMessage
        objectName: "announcementFlash"
        anchors.horizontalCenter: parent.horizontalCenter
        z: 80
    }
}
