import QtQuick
import appclient
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Qt.labs.settings
import "announcement/announcementText.js" as AnnouncementText

// The root window: desktop sizing within the screen's free area and the remembered size, the
// start-up curtain, the single session start once the version allows use, the start-up update
// offer, the version blocker, and the host of the content shell and the window-level dialogs.
Window {
    id: mainWindow

    readonly property bool isMobile: Qt.platform.os === "android" || Qt.platform.os === "ios"

    // Sizing constants (device-independent pixels)
    readonly property int desktopPreferredWidth: 400
    readonly property int desktopPreferredHeight: 900
    readonly property int desktopMinimumWidth: 360
    readonly property int desktopMinimumHeight: 560
    readonly property int desktopMaximumWidth: 480
    readonly property int desktopMaximumHeight: 900

    // Free area of the window's own screen less the frame; written by the program entry
    // (0 by 0 until then). The desktop-wide size of Screen can span several monitors.
    property size desktopAvailableContentSize: Qt.size(0, 0)
    readonly property int availableScreenWidth: desktopAvailableContentSize.width > 0
                                                ? Math.trunc(desktopAvailableContentSize.width)
                                                : (Screen.width > 0 ? Screen.width
                                                                    : desktopPreferredWidth)
    readonly property int availableScreenHeight: desktopAvailableContentSize.height > 0
                                                 ? Math.trunc(desktopAvailableContentSize.height)
                                                 : (Screen.height > 0 ? Screen.height
                                                                      : desktopPreferredHeight)

    readonly property int desktopMaxWidth: Math.max(1, Math.min(desktopMaximumWidth,
                                                                availableScreenWidth))
    readonly property int desktopMaxHeight: Math.max(1, Math.min(desktopMaximumHeight,
                                                                 availableScreenHeight))
    readonly property int desktopMinWidth: Math.min(desktopMinimumWidth, desktopMaxWidth)
    readonly property int desktopMinHeight: Math.min(desktopMinimumHeight, desktopMaxHeight)
    readonly property int desktopWidth: fittedWindowSize(desktopPreferredWidth, desktopMinWidth,
                                                         desktopMaxWidth)
    readonly property int desktopHeight: fittedWindowSize(desktopPreferredHeight, desktopMinHeight,
                                                          desktopMaxHeight)
    // The stored size as the file held it at start, then as this window last wrote it. Read
    // with value() rather than through declared Settings properties: those would write their
    // defaults into the file on first load and every assignment a second time 500 ms later.
    // Read again once the settings object has its file (loadStoredWindowSize).
    property var storedWindowWidth: windowSettings.value("width", 0)
    property var storedWindowHeight: windowSettings.value("height", 0)
    readonly property int savedDesktopWidth: sanitizedWindowSize(storedWindowWidth, desktopWidth,
                                                                 desktopMinWidth, desktopMaxWidth)
    readonly property int savedDesktopHeight: sanitizedWindowSize(storedWindowHeight, desktopHeight,
                                                                  desktopMinHeight,
                                                                  desktopMaxHeight)

    // Start-up state
    readonly property int minimumStartupLoadingMs: 800
    property bool startupLoadingDelayElapsed: false
    property bool sessionInitializationRequested: false
    property bool windowSizeInitialized: false
    property bool startupUpdatePending: false
    property bool startupVersionHandled: false

    // Pop-up announcements: the first one opens by itself once start-up has settled, once per
    // run for a given id.
    readonly property bool canShowStartupAnnouncement: startupLoadingDelayElapsed
                                                       && startupVersionHandled
                                                       && versionChecker.canUseApp
                                                       && !auth.isInitializing
                                                       && !!mainContentLoader.item
                                                       && mainContentLoader.item.canShowStartupAnnouncement
    property var activeAnnouncement: ({})
    property int lastPopupAnnouncementId: 0
    onCanShowStartupAnnouncementChanged: maybeOpenAnnouncementDialog()

    // Tray
    property string selectedCloseBehavior: "tray"
    property string trayMenuLanguage: Translations.currentLanguage
    // The start-up call is Component.onCompleted's; this follows later language changes.
    onTrayMenuLanguageChanged: if (windowSizeInitialized) updateTrayMenuTranslations()

    width: savedDesktopWidth
    height: savedDesktopHeight
    minimumWidth: desktopMinWidth
    minimumHeight: desktopMinHeight
    maximumWidth: desktopMaxWidth
    maximumHeight: desktopMaxHeight
    visible: true
    title: (typeof appInfo !== "undefined" && appInfo) ? appInfo.name : ""
    color: Theme.appBackgroundColor

    onWidthChanged: if (windowSizeInitialized) windowSizeSaveTimer.restart()
    onHeightChanged: if (windowSizeInitialized) windowSizeSaveTimer.restart()

    function fittedWindowSize(preferred, minimum, maximum) {
        return Math.max(minimum, Math.min(preferred, maximum))
    }

    // The range test is made on the unrounded number: 480.4 is out of 360..480 even though it
    // rounds to 480.
    function sanitizedWindowSize(value, fallback, minimum, maximum) {
        const number = Number(value)
        if (!isFinite(number) || number < minimum || number > maximum)
            return fallback
        return Math.floor(number + 0.5)
    }

    function loadStoredWindowSize() {
        if (windowSizeInitialized)
            return
        storedWindowWidth = windowSettings.value("width", 0)
        storedWindowHeight = windowSettings.value("height", 0)
    }

    function saveWindowSize() {
        if (!windowSizeInitialized)
            return
        storedWindowWidth = Math.floor(mainWindow.width + 0.5)
        storedWindowHeight = Math.floor(mainWindow.height + 0.5)
        windowSettings.setValue("width", storedWindowWidth)
        windowSettings.setValue("height", storedWindowHeight)
        windowSettings.sync()
    }

    function initializeSessionWhenAllowed() {
        if (sessionInitializationRequested || !versionChecker.canUseApp)
            return
        // Set before the call: the session start may run a nested event loop in which
        // canUseAppChanged arrives again.
        sessionInitializationRequested = true
        // The shell follows the session's outcome (the sign-in view for a signed-out user).
        ensureContentShell()
        auth.initializeSession()
    }

    function maybeShowStartupUpdate() {
        if (!startupUpdatePending || !startupLoadingDelayElapsed || loadingOverlay.active)
            return
        startupUpdatePending = false
        // It opens by itself, whatever key the start-up's last step came with.
        if (appConfig.checkUpdatesOnStartup && versionChecker.updateAvailable
                && !versionChecker.updateRequired)
            UserInput.answer(null, function () { appUpdateDialog.showUpdate() })
    }

    function showMessage(title, text) {
        const dialog = messageDialog.ensurePopup()
        dialog.messageTitle = title ? String(title) : Translations.t("notice")
        dialog.messageText = (text === undefined || text === null) ? "" : String(text)
        dialog.open()
    }

    function announcementTitle(item, fallback) {
        return AnnouncementText.shownTitle(item ? item.title : undefined, fallback,
                                           function (text) { return richTextSanitizer.title(text) })
    }

    // The body is the server's HTML. It is shown as rich text, but nothing in it may make the
    // view fetch anything: the sanitizer parses it and writes back only text, paragraphs, lists,
    // emphasis and web links (and the engine's network managers refuse any remote load).
    function sanitizedAnnouncementHtml(html) {
        if (html === undefined || html === null)
            return ""
        return richTextSanitizer.sanitize(String(html))
    }

    function openAnnouncementDialog(force) {
        if (!canShowStartupAnnouncement || announcement.popupAnnouncementCount <= 0
                || appUpdateDialog.shown || startupUpdatePending)
            return
        const item = announcement.getPopupAnnouncement(0)
        if (!item || item.id === undefined || item.id === null)
            return
        if (!force && item.id === lastPopupAnnouncementId)
            return
        activeAnnouncement = item
        lastPopupAnnouncementId = item.id
        announcementDialog.open()
    }

    function maybeOpenAnnouncementDialog() {
        if (!canShowStartupAnnouncement || announcement.popupAnnouncementCount <= 0
                || announcementDialog.shown)
            return
        announcementOpenTimer.restart()
    }

    function showAnnouncementDialog(item) {
        if (!item)
            return
        activeAnnouncement = item
        announcementDialog.open()
    }

    function updateTrayMenuTranslations() {
        if (!trayHandler.available)
            return
        trayHandler.setMenuTranslations({
            "open_app": Translations.t("open_app"),
            "close_behavior": Translations.t("close_behavior"),
            "ask_every_time": Translations.t("ask_every_time"),
            "exit_application": Translations.t("exit_application"),
            "minimize_to_tray": Translations.t("minimize_to_tray")
        })
    }

    function restoreFromSystemTray() {
        closeChoiceOverlay.close()
        mainWindow.show()
        mainWindow.visibility = Window.Windowed
        mainWindow.raise()
        mainWindow.requestActivate()
    }

    function minimizeToSystemTray() {
        closeChoiceOverlay.close()
        trayHandler.minimizeToTray()
        mainWindow.hide()
    }

    function openCloseChoiceOverlay() {
        selectedCloseBehavior = "tray"
        const overlay = closeChoiceOverlay.ensurePopup()
        overlay.rememberChoice = false
        overlay.open()
    }

    function dismissCloseChoiceOverlay() {
        closeChoiceOverlay.close()
    }

    function applyCloseChoice() {
        const behavior = selectedCloseBehavior === "exit" ? "exit" : "tray"
        if (closeChoiceOverlay.popup && closeChoiceOverlay.popup.rememberChoice)
            trayHandler.closeBehavior = behavior
        if (behavior === "exit")
            trayHandler.exitApplication()
        else
            minimizeToSystemTray()
    }

    // The window is never closed by a close request: it hides to the tray or the application
    // exits, and a blocked exit leaves it on screen.
    onClosing: function (close) {
        close.accepted = false
        if (!trayHandler.available) {
            trayHandler.exitApplication()
            return
        }
        if (trayHandler.exitRequested || versionChecker.updateRequired
                || trayHandler.closeBehavior === "exit")
            trayHandler.exitApplication()
        else if (trayHandler.closeBehavior === "tray")
            minimizeToSystemTray()
        else
            openCloseChoiceOverlay()
    }

    Settings {
        id: windowSettings
        category: "Window"
        fileName: (typeof appInfo !== "undefined" && appInfo && appInfo.settingsFilePath)
                  ? String(appInfo.settingsFilePath) : ""
        Component.onCompleted: mainWindow.loadStoredWindowSize()
    }

    // The window's pop-ups are made the first time they open (LazyPopup): most runs show few
    // of them, or none.
    LazyPopup {
        id: messageDialog
        objectName: "messageDialogSlot"
        popupSource: Qt.resolvedUrl("MessageDialog.qml")
    }

    LazyPopup {
        id: appUpdateDialog
        objectName: "appUpdateDialogSlot"
        popupSource: Qt.resolvedUrl("AppUpdateDialog.qml")
        // One dialog at a time: while an announcement is open the update dialog waits for it.
        popupProperties: ({
            openingHeld: Qt.binding(function () { return announcementDialog.shown })
        })
        function showUpdate() { ensurePopup().showUpdate() }
        Connections {
            target: appUpdateDialog.popup
            function onClosed() { mainWindow.maybeOpenAnnouncementDialog() }
        }
    }

    LazyPopup {
        id: announcementDialog
        objectName: "announcementDialogSlot"
        popupSource: Qt.resolvedUrl("AnnouncementDialog.qml")
        popupProperties: ({
            titleText: Qt.binding(function () {
                return mainWindow.announcementTitle(mainWindow.activeAnnouncement,
                                                    Translations.t("notice"))
            }),
            bodyHtml: Qt.binding(function () {
                return mainWindow.sanitizedAnnouncementHtml(mainWindow.activeAnnouncement
                                                            ? mainWindow.activeAnnouncement.content
                                                            : "")
            })
        })
    }

    Timer {
        id: announcementOpenTimer
        objectName: "announcementOpenTimer"
        interval: 300
        repeat: false
        onTriggered: UserInput.answer(null, function () { mainWindow.openAnnouncementDialog(false) })
    }

    Connections {
        target: announcement
        function onPopupAnnouncementsChanged() { mainWindow.maybeOpenAnnouncementDialog() }
    }

    Connections {
        target: auth
        function onIsInitializingChanged() { mainWindow.maybeOpenAnnouncementDialog() }
    }

    PageLoadingOverlay {
        id: loadingOverlay
        objectName: "loadingOverlay"
        backgroundColor: Theme.appBackgroundColor
        z: 100
        active: (versionChecker.isChecking && !versionChecker.checked)
                || (!versionChecker.checked && !versionChecker.updateRequired)
                || auth.isInitializing
                || !mainWindow.startupLoadingDelayElapsed
        onActiveChanged: if (!active) mainWindow.maybeShowStartupUpdate()
    }

    // The content shell lies hidden behind the start-up curtain at first. It is made once the
    // first frame is on its way, so that frame shows the curtain without waiting for the shell;
    // anything that needs the shell sooner (the session start, the curtain's end) makes it at
    // once through ensureContentShell().
    Loader {
        id: mainContentLoader
        anchors.fill: parent
        z: 0
        active: false
        sourceComponent: Component {
            MainView {
                objectName: "mainContent"
                visible: versionChecker.canUseApp
                enabled: versionChecker.canUseApp && !service.isExiting
                         && appUpdater.state !== "installing"
                onShowMessage: function (title, text) { mainWindow.showMessage(title, text) }
                onAnnouncementSelected: function (item) { mainWindow.showAnnouncementDialog(item) }
                onUpdateRequested: appUpdateDialog.showUpdate()
            }
        }
    }

    function ensureContentShell() {
        mainContentLoader.active = true
    }

    Connections {
        target: mainWindow
        enabled: !mainContentLoader.active
        function onAfterAnimating() { Qt.callLater(mainWindow.ensureContentShell) }
    }

    // Made while an update is required only: most runs never show it.
    Loader {
        id: versionBlockerLoader
        objectName: "versionBlockerSlot"
        anchors.fill: parent
        z: 1000
        active: versionChecker.updateRequired
        source: "VersionBlocker.qml"
        onLoaded: {
            item.siteAddressUsable = Qt.binding(function () {
                return mainWindow.isWebAddress(versionChecker.updateUrl)
            })
        }
        Connections {
            target: versionBlockerLoader.item
            function onUpdateDialogRequested() { appUpdateDialog.showUpdate() }
        }
    }

    // The choice between the tray and exiting, offered on close while the stored behaviour is
    // "ask".
    LazyPopup {
        id: closeChoiceOverlay
        objectName: "closeChoiceOverlaySlot"
        popupSource: Qt.resolvedUrl("CloseChoiceOverlay.qml")
        popupProperties: ({
            selectedBehavior: Qt.binding(function () { return mainWindow.selectedCloseBehavior })
        })
        Connections {
            target: closeChoiceOverlay.popup
            function onBehaviorSelected(behavior) { mainWindow.selectedCloseBehavior = behavior }
            function onDismissRequested() { mainWindow.dismissCloseChoiceOverlay() }
            function onApplyRequested() { mainWindow.applyCloseChoice() }
        }
    }

    function isWebAddress(address) {
        return /^https?:\/\/\S/i.test(String(address || "").trim())
    }

    Connections {
        target: versionChecker
        function onCanUseAppChanged() { mainWindow.initializeSessionWhenAllowed() }
        function onCheckFinished(manual) {
            if (manual) {
                if (versionChecker.updateAvailable)
                    appUpdateDialog.showUpdate()
                return
            }
            mainWindow.startupUpdatePending = appConfig.checkUpdatesOnStartup
                    && versionChecker.updateAvailable && !versionChecker.updateRequired
            mainWindow.startupVersionHandled = true
            mainWindow.maybeShowStartupUpdate()
        }
    }

    Timer {
        id: startupLoadingTimer
        objectName: "startupLoadingTimer"
        interval: mainWindow.minimumStartupLoadingMs
        repeat: false
        running: true
        onTriggered: {
            mainWindow.ensureContentShell()
            mainWindow.startupLoadingDelayElapsed = true
            mainWindow.maybeShowStartupUpdate()
            mainWindow.maybeOpenAnnouncementDialog()
        }
    }

    Timer {
        id: windowSizeSaveTimer
        objectName: "windowSizeSaveTimer"
        interval: 250
        repeat: false
        onTriggered: mainWindow.saveWindowSize()
    }

    Connections {
        target: trayHandler
        function onShowWindowRequested() { mainWindow.restoreFromSystemTray() }
    }

    Component.onCompleted: {
        // Keys typed while the curtain covers the first view are held for the text field seen
        // beneath it (the faded sign-in form) and handed to it as the curtain lifts, as a login
        // screen keeps what is typed ahead, and what opens by itself then (the update offer)
        // takes none of them; with no such field they go nowhere, rather than to whatever has
        // the keyboard once it lifts.
        UserInput.holdKeysWhileShown(loadingOverlay.veil)
        updateTrayMenuTranslations()
        versionChecker.checkMinimumSupportedVersion()
        initializeSessionWhenAllowed()
        loadStoredWindowSize()
        windowSizeInitialized = true
    }
}
