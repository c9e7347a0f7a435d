import QtQuick
import appclient
import QtQuick.Controls
import QtQuick.Window
import Qt.labs.settings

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
    property var storedWindowWidth: storedWindowValue("width")
    property var storedWindowHeight: storedWindowValue("height")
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

    // Pop-up announcements (the message and announcement dialogs fill these in)
    readonly property bool canShowStartupAnnouncement: mainContent.canShowStartupAnnouncement
    property var activeAnnouncement: null
    property int lastPopupAnnouncementId: -1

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

    function storedWindowValue(key) {
        // Re-read once the settings object knows its file.
        return windowSettings.fileName !== undefined ? windowSettings.value(key, 0) : 0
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
        auth.initializeSession()
    }

    function maybeShowStartupUpdate() {
        if (!startupUpdatePending || !startupLoadingDelayElapsed || loadingOverlay.active)
            return
        startupUpdatePending = false
        if (appConfig.checkUpdatesOnStartup && versionChecker.updateAvailable
                && !versionChecker.updateRequired)
            appUpdateDialog.showUpdate()
    }

    function showMessage(title, text) {
        messageDialog.title = title || ""
        messageDialog.messageText = text || ""
        messageDialog.open()
    }

    function showAnnouncementDialog(item) {
        activeAnnouncement = item || null
        announcementDialog.open()
    }

    function maybeOpenAnnouncementDialog() {
        // Pop-up announcements are owed by the shell's dialog work; nothing opens by itself yet.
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
        mainWindow.show()
        mainWindow.visibility = Window.Windowed
        mainWindow.raise()
        mainWindow.requestActivate()
    }

    function minimizeToSystemTray() {
        trayHandler.minimizeToTray()
        mainWindow.hide()
    }

    onClosing: function (close) {
        close.accepted = false
        if (!trayHandler.available || trayHandler.exitRequested || versionChecker.updateRequired
                || trayHandler.closeBehavior === "exit") {
            trayHandler.exitApplication()
            return
        }
        // "tray", and for now "ask" too until the close-choice overlay lands.
        minimizeToSystemTray()
    }

    Settings {
        id: windowSettings
        category: "Window"
        fileName: (typeof appInfo !== "undefined" && appInfo && appInfo.settingsFilePath)
                  ? String(appInfo.settingsFilePath) : ""
    }

    Dialog {
        id: messageDialog
        objectName: "messageDialog"
        property string messageText: ""
        parent: Overlay.overlay
        modal: true
        width: Math.max(0, Math.min(mainWindow.width - 40, 360))
        anchors.centerIn: parent
        standardButtons: Dialog.Ok
        contentItem: Label {
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.textColor
            font.pixelSize: Theme.bodyFontSize
            text: messageDialog.messageText
        }
    }

    AppUpdateDialog {
        id: appUpdateDialog
        objectName: "appUpdateDialog"
        parent: mainWindow.contentItem
        onClosed: mainWindow.maybeOpenAnnouncementDialog()
    }

    Dialog {
        id: announcementDialog
        objectName: "announcementDialog"
        parent: Overlay.overlay
        modal: true
        width: Math.max(0, Math.min(mainWindow.width - 40, 360))
        anchors.centerIn: parent
        title: mainWindow.activeAnnouncement ? String(mainWindow.activeAnnouncement.title || "") : ""
        standardButtons: Dialog.Close
        contentItem: Label {
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.textColor
            font.pixelSize: Theme.bodyFontSize
            text: mainWindow.activeAnnouncement
                  ? String(mainWindow.activeAnnouncement.content || "") : ""
        }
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

    MainView {
        id: mainContent
        objectName: "mainContent"
        anchors.fill: parent
        z: 0
        visible: versionChecker.canUseApp
        enabled: versionChecker.canUseApp && !service.isExiting
                 && appUpdater.state !== "installing"
        onShowMessage: function (title, text) { mainWindow.showMessage(title, text) }
        onAnnouncementSelected: function (item) { mainWindow.showAnnouncementDialog(item) }
        onUpdateRequested: appUpdateDialog.showUpdate()
    }

    Item {
        id: versionBlocker
        objectName: "versionBlocker"
        anchors.fill: parent
        z: 1000
        visible: versionChecker.updateRequired

        readonly property string downloadUrl: (versionChecker.updateAvailable
                                               && versionChecker.downloadUrl !== "")
                                              ? versionChecker.downloadUrl
                                              : versionChecker.updateUrl

        Rectangle {
            anchors.fill: parent
            color: Theme.appBackgroundColor
        }

        MouseArea {
            anchors.fill: parent
            enabled: versionBlocker.visible
            acceptedButtons: Qt.AllButtons
            hoverEnabled: true
            preventStealing: true
        }

        Rectangle {
            id: blockerCard
            objectName: "blockerCard"
            anchors.centerIn: parent
            width: Math.min(mainWindow.width - 36, 340)
            height: blockerColumn.implicitHeight + 36
            radius: Theme.menuItemRadius
            color: Theme.elevatedSurfaceColor
            border.width: 1
            border.color: Theme.hairlineColor

            Column {
                id: blockerColumn
                anchors.fill: parent
                anchors.margins: 18
                spacing: 14

                Text {
                    objectName: "blockerTitle"
                    width: parent.width
                    textFormat: Text.PlainText
                    text: Translations.t("update_required_title")
                    color: Theme.textColor
                    font.pixelSize: Theme.emphasisFontSize
                    font.weight: Theme.emphasisFontWeight
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                }

                Text {
                    objectName: "blockerMessage"
                    width: parent.width
                    textFormat: Text.PlainText
                    text: Translations.t("update_required_message")
                    color: Theme.mutedTextColor
                    font.pixelSize: Theme.bodyFontSize
                    lineHeight: 1.25
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                }

                Text {
                    objectName: "blockerDetails"
                    width: parent.width
                    // The versions come from the server's document: never markup.
                    textFormat: Text.PlainText
                    text: Translations.t("current_version_label") + ": "
                          + versionChecker.currentVersion
                          + (versionChecker.minimumVersion !== ""
                             ? "\n" + Translations.t("minimum_version_label") + ": "
                               + versionChecker.minimumVersion
                             : "")
                    color: Theme.mutedTextColor
                    font.pixelSize: Theme.captionFontSize
                    lineHeight: 1.25
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                }

                Button {
                    id: downloadButton
                    objectName: "downloadButton"
                    width: parent.width
                    height: 42
                    visible: versionBlocker.downloadUrl !== ""
                    enabled: visible
                    readonly property bool pointerHovered: downloadHover.hovered
                    readonly property bool highlighted_: pointerHovered || down
                    text: Translations.t("update_download_link")

                    HoverHandler {
                        id: downloadHover
                        cursorShape: Qt.PointingHandCursor
                    }

                    background: Rectangle {
                        radius: Theme.menuItemRadius
                        color: downloadButton.down ? Theme.accentStrongColor
                             : downloadButton.pointerHovered ? Theme.accentColor
                             : Theme.hoverBackgroundColor
                        border.width: 1
                        border.color: downloadButton.highlighted_ ? Theme.accentColor
                                                                  : Theme.dividerColor
                        Behavior on color { ColorAnimation { duration: 120 } }
                        Behavior on border.color { ColorAnimation { duration: 120 } }
                    }
                    contentItem: Text {
                        textFormat: Text.PlainText
                        text: downloadButton.text
                        font.pixelSize: Theme.bodyFontSize
                        font.weight: Theme.emphasisFontWeight
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                        color: downloadButton.highlighted_
                               ? (Theme.darkMode ? "#0b1322" : "white") : Theme.accentColor
                        Behavior on color { ColorAnimation { duration: 120 } }
                    }

                    onClicked: {
                        if (versionChecker.updateAvailable && versionChecker.downloadUrl !== "")
                            appUpdateDialog.showUpdate()
                        else
                            mainWindow.openExternalAddress(versionBlocker.downloadUrl)
                    }
                }

                Button {
                    id: exitButton
                    objectName: "exitButton"
                    width: parent.width
                    height: 44
                    text: Translations.t("ok")

                    HoverHandler {
                        id: exitHover
                        cursorShape: Qt.PointingHandCursor
                    }

                    background: Rectangle {
                        radius: Theme.menuItemRadius
                        color: (exitButton.down || exitHover.hovered) ? Theme.accentStrongColor
                                                                      : Theme.accentColor
                        Behavior on color { ColorAnimation { duration: 120 } }
                    }
                    contentItem: Text {
                        textFormat: Text.PlainText
                        text: exitButton.text
                        font.pixelSize: Theme.bodyFontSize
                        font.weight: Theme.emphasisFontWeight
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        color: Theme.darkMode ? "#0b1322" : "white"
                    }

                    onClicked: {
                        if (trayHandler.available)
                            trayHandler.exitApplication()
                        else
                            versionChecker.exitApplication()
                    }
                }
            }
        }
    }

    // Only web addresses reach the browser: the site address comes from a downloaded document.
    function openExternalAddress(address) {
        const text = String(address || "").trim()
        if (/^https?:\/\//i.test(text))
            Qt.openUrlExternally(text)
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
        interval: mainWindow.minimumStartupLoadingMs
        repeat: false
        running: true
        onTriggered: {
            mainWindow.startupLoadingDelayElapsed = true
            mainWindow.maybeShowStartupUpdate()
            mainWindow.maybeOpenAnnouncementDialog()
        }
    }

    Timer {
        id: windowSizeSaveTimer
        interval: 250
        repeat: false
        onTriggered: mainWindow.saveWindowSize()
    }

    Connections {
        target: trayHandler
        function onShowWindowRequested() { mainWindow.restoreFromSystemTray() }
    }

    Component.onCompleted: {
        updateTrayMenuTranslations()
        versionChecker.checkMinimumSupportedVersion()
        initializeSessionWhenAllowed()
        windowSizeInitialized = true
    }
}
