import QtQuick
import appclient
import QtQuick.Controls
import QtQuick.Layouts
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
        if (appConfig.checkUpdatesOnStartup && versionChecker.updateAvailable
                && !versionChecker.updateRequired)
            appUpdateDialog.showUpdate()
    }

    function showMessage(title, text) {
        messageDialog.messageTitle = title ? String(title) : Translations.t("notice")
        messageDialog.messageText = (text === undefined || text === null) ? "" : String(text)
        messageDialog.open()
    }

    function announcementTitle(item, fallback) {
        if (item && item.title !== undefined && item.title !== null) {
            const text = String(item.title).trim()
            if (text !== "")
                return text
        }
        return fallback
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
                || appUpdateDialog.visible || startupUpdatePending)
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
                || announcementDialog.visible)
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
        rememberCloseChoice.checked = false
        closeChoiceOverlay.open()
    }

    function dismissCloseChoiceOverlay() {
        closeChoiceOverlay.close()
    }

    function applyCloseChoice() {
        const behavior = selectedCloseBehavior === "exit" ? "exit" : "tray"
        if (rememberCloseChoice.checked)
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

    // A close button for the two dialogs' headers.
    component DialogCloseButton: Button {
        id: closeButton
        Layout.preferredWidth: 40
        Layout.preferredHeight: 40
        padding: 0
        hoverEnabled: true
        HoverHandler { cursorShape: Qt.PointingHandCursor }
        background: Rectangle {
            radius: Theme.menuItemRadius
            color: closeButton.down ? Theme.activeBackgroundColor
                 : closeButton.hovered ? Theme.hoverBackgroundColor : "transparent"
        }
        contentItem: Item {
            AppIcon {
                anchors.centerIn: parent
                source: "qrc:/icons/close.svg"
                tint: Theme.iconColor
            }
        }
    }

    component DialogOkButton: Button {
        id: okButton
        Layout.preferredHeight: 44
        hoverEnabled: true
        text: Translations.t("ok")
        HoverHandler { cursorShape: Qt.PointingHandCursor }
        background: Rectangle {
            radius: Theme.menuItemRadius
            color: (okButton.down || okButton.hovered) ? Theme.accentStrongColor
                                                       : Theme.accentColor
            Behavior on color { ColorAnimation { duration: 120 } }
        }
        contentItem: Text {
            textFormat: Text.PlainText
            text: okButton.text
            color: Theme.darkMode ? "#0b1322" : "white"
            font.pixelSize: Theme.bodyFontSize
            font.weight: Theme.emphasisFontWeight
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
    }

    component ChoiceOption: RadioButton {
        id: option
        // The window's selectedCloseBehavior decides the check mark; a click must not toggle
        // it and so break that binding.
        checkable: false
        Layout.fillWidth: true
        Layout.preferredHeight: 44
        hoverEnabled: true
        indicator: Item {}
        background: Rectangle {
            radius: Theme.menuItemRadius
            color: (option.down || option.hovered) ? Theme.hoverBackgroundColor
                                                   : "transparent"
            Behavior on color { ColorAnimation { duration: 120 } }
        }
        contentItem: Item {
            Row {
                x: 12
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 12
                spacing: 10

                Rectangle {
                    width: 20
                    height: 20
                    radius: 10
                    color: Theme.contentBackgroundColor
                    border.width: 2
                    border.color: option.checked ? Theme.accentColor : Theme.dividerColor

                    Rectangle {
                        anchors.centerIn: parent
                        width: 10
                        height: 10
                        radius: 5
                        visible: option.checked
                        color: Theme.accentColor
                    }
                }

                Text {
                    width: parent.width - 30
                    anchors.verticalCenter: parent.verticalCenter
                    textFormat: Text.PlainText
                    text: option.text
                    font.pixelSize: Theme.bodyFontSize
                    font.weight: option.checked ? Theme.emphasisFontWeight
                                                : Theme.bodyFontWeight
                    color: option.checked ? Theme.accentColor : Theme.textColor
                    elide: Text.ElideRight
                }
            }
        }
    }

    Dialog {
        id: messageDialog
        objectName: "messageDialog"
        property string messageTitle: Translations.t("notice")
        property string messageText: ""
        parent: Overlay.overlay
        modal: true
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        width: Math.max(0, Math.min(mainWindow.width - 36, 340))
        anchors.centerIn: parent
        padding: 0
        background: Rectangle {
            radius: Theme.menuItemRadius
            color: Theme.elevatedSurfaceColor
            border.width: 1
            border.color: Theme.hairlineColor
        }
        contentItem: ColumnLayout {
            spacing: 0

            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 12
                Layout.topMargin: 16
                Layout.bottomMargin: 14
                spacing: 10

                Text {
                    objectName: "messageTitleText"
                    Layout.fillWidth: true
                    textFormat: Text.PlainText
                    text: messageDialog.messageTitle
                    color: Theme.textColor
                    font.pixelSize: Theme.emphasisFontSize
                    font.weight: Theme.emphasisFontWeight
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    verticalAlignment: Text.AlignVCenter
                }
                DialogCloseButton {
                    objectName: "messageCloseButton"
                    onClicked: messageDialog.close()
                }
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 1
                color: Theme.dividerColor
            }

            Text {
                objectName: "messageBodyText"
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                Layout.topMargin: 18
                Layout.bottomMargin: 18
                textFormat: Text.PlainText
                text: messageDialog.messageText
                color: Theme.mutedTextColor
                font.pixelSize: Theme.bodyFontSize
                lineHeight: 1.25
                wrapMode: Text.WordWrap
            }

            DialogOkButton {
                objectName: "messageOkButton"
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                Layout.bottomMargin: 18
                onClicked: messageDialog.close()
            }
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
        width: Math.max(0, Math.min(mainWindow.width - 36, 360))
        implicitHeight: Math.min(mainWindow.height * 0.8, announcementColumn.implicitHeight)
        anchors.centerIn: parent
        padding: 0
        background: Rectangle {
            radius: Theme.menuItemRadius
            color: Theme.elevatedSurfaceColor
            border.width: 1
            border.color: Theme.hairlineColor
        }
        contentItem: ColumnLayout {
            id: announcementColumn
            spacing: 0

            RowLayout {
                id: announcementHeader
                objectName: "announcementHeader"
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 12
                Layout.topMargin: 16
                Layout.bottomMargin: 14
                spacing: 10

                Text {
                    objectName: "announcementTitleText"
                    Layout.fillWidth: true
                    textFormat: Text.PlainText
                    text: mainWindow.announcementTitle(mainWindow.activeAnnouncement,
                                                       Translations.t("notice"))
                    color: Theme.textColor
                    font.pixelSize: Theme.emphasisFontSize
                    font.weight: Theme.emphasisFontWeight
                    wrapMode: Text.WordWrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    verticalAlignment: Text.AlignVCenter
                }
                DialogCloseButton {
                    objectName: "announcementCloseButton"
                    onClicked: announcementDialog.close()
                }
            }

            Rectangle {
                id: announcementDivider
                Layout.fillWidth: true
                Layout.preferredHeight: 1
                color: Theme.dividerColor
            }

            Flickable {
                id: announcementFlick
                objectName: "announcementFlick"
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(
                    Math.max(96, mainWindow.height * 0.8 - announcementHeader.implicitHeight
                                 - 16 - 14 - announcementDivider.height),
                    announcementContentArea.height)
                clip: true
                contentWidth: width
                contentHeight: announcementContentArea.height
                interactive: contentHeight > height
                boundsBehavior: Flickable.StopAtBounds
                flickableDirection: Flickable.VerticalFlick

                Item {
                    id: announcementContentArea
                    width: announcementFlick.width
                    height: announcementContent.implicitHeight + 52

                    Text {
                        id: announcementContent
                        objectName: "announcementContent"
                        x: 20
                        y: 18
                        width: announcementContentArea.width - 40
                        textFormat: Text.RichText
                        text: mainWindow.sanitizedAnnouncementHtml(
                                  mainWindow.activeAnnouncement
                                  ? mainWindow.activeAnnouncement.content : "")
                        wrapMode: Text.WordWrap
                        color: Theme.mutedTextColor
                        linkColor: Theme.accentColor
                        font.pixelSize: Theme.bodyFontSize
                        lineHeight: 1.25
                        onLinkActivated: function (link) { mainWindow.openExternalAddress(link) }

                        HoverHandler {
                            cursorShape: announcementContent.hoveredLink !== ""
                                         ? Qt.PointingHandCursor : Qt.ArrowCursor
                        }
                    }
                }
            }
        }
    }

    Timer {
        id: announcementOpenTimer
        objectName: "announcementOpenTimer"
        interval: 300
        repeat: false
        onTriggered: mainWindow.openAnnouncementDialog(false)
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

    VersionBlocker {
        id: versionBlocker
        objectName: "versionBlocker"
        anchors.fill: parent
        z: 1000
        visible: versionChecker.updateRequired
        siteAddressUsable: mainWindow.isWebAddress(versionChecker.updateUrl)
        onUpdateDialogRequested: appUpdateDialog.showUpdate()
        onSiteRequested: function (address) { mainWindow.openExternalAddress(address) }
    }

    // The full-window choice between the tray and exiting, offered on close while the stored
    // behaviour is "ask". It closes only through its own buttons.
    Popup {
        id: closeChoiceOverlay
        objectName: "closeChoiceOverlay"
        parent: Overlay.overlay
        x: 0
        y: 0
        width: mainWindow.width
        height: mainWindow.height
        modal: true
        focus: true
        padding: 0
        z: 100000
        closePolicy: Popup.NoAutoClose

        background: Rectangle { color: Theme.appBackgroundColor }

        contentItem: Item {
            MouseArea {
                anchors.fill: parent
                enabled: closeChoiceOverlay.visible
                acceptedButtons: Qt.AllButtons
                hoverEnabled: true
                preventStealing: true
            }

            Rectangle {
                objectName: "closeChoiceCard"
                anchors.centerIn: parent
                width: Math.min(mainWindow.width - 36, 344)
                height: closeChoiceColumn.implicitHeight + 36
                radius: Theme.menuItemRadius
                color: Theme.elevatedSurfaceColor
                border.width: 1
                border.color: Theme.hairlineColor

                ColumnLayout {
                    id: closeChoiceColumn
                    anchors.fill: parent
                    anchors.margins: 18
                    spacing: 14

                    Item {
                        Layout.fillWidth: true
                        Layout.preferredHeight: Math.max(36, closeChoiceTitle.implicitHeight)

                        Text {
                            id: closeChoiceTitle
                            anchors.centerIn: parent
                            width: parent.width - 80
                            textFormat: Text.PlainText
                            text: Translations.t("close_behavior")
                            color: Theme.textColor
                            font.pixelSize: Theme.emphasisFontSize
                            font.weight: Theme.emphasisFontWeight
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.WordWrap
                        }

                        Button {
                            id: closeChoiceDismissButton
                            objectName: "closeChoiceDismissButton"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            width: 36
                            height: 36
                            padding: 0
                            hoverEnabled: true
                            HoverHandler { cursorShape: Qt.PointingHandCursor }
                            background: Rectangle {
                                radius: Theme.menuItemRadius
                                color: closeChoiceDismissButton.down ? Theme.activeBackgroundColor
                                     : closeChoiceDismissButton.hovered
                                       ? Theme.hoverBackgroundColor : "transparent"
                                Behavior on color { ColorAnimation { duration: 120 } }
                            }
                            contentItem: Item {
                                AppIcon {
                                    anchors.centerIn: parent
                                    width: 18
                                    height: 18
                                    source: "qrc:/icons/close.svg"
                                    tint: Theme.iconColor
                                }
                            }
                            onClicked: mainWindow.dismissCloseChoiceOverlay()
                        }
                    }

                    ChoiceOption {
                        id: minimizeToTrayOption
                        objectName: "minimizeToTrayOption"
                        checked: mainWindow.selectedCloseBehavior === "tray"
                        onClicked: mainWindow.selectedCloseBehavior = "tray"
                        text: Translations.t("minimize_to_tray")
                    }

                    ChoiceOption {
                        id: exitAppOption
                        objectName: "exitAppOption"
                        checked: mainWindow.selectedCloseBehavior === "exit"
                        onClicked: mainWindow.selectedCloseBehavior = "exit"
                        text: Translations.t("exit_application")
                    }

                    CheckBox {
                        id: rememberCloseChoice
                        objectName: "rememberCloseChoice"
                        Layout.fillWidth: true
                        Layout.topMargin: 2
                        text: Translations.t("remember_close_choice")
                        checked: false
                        indicator: Rectangle {
                            x: 18
                            anchors.verticalCenter: parent.verticalCenter
                            implicitWidth: 20
                            implicitHeight: 20
                            radius: 5
                            color: rememberCloseChoice.checked ? Theme.accentColor
                                                               : Theme.contentBackgroundColor
                            border.width: 1
                            border.color: rememberCloseChoice.checked ? Theme.accentColor
                                                                      : Theme.dividerColor
                            AppIcon {
                                anchors.centerIn: parent
                                width: 14
                                height: 14
                                visible: rememberCloseChoice.checked
                                source: "qrc:/icons/check.svg"
                                tint: Theme.darkMode ? "#0b1322" : "white"
                            }
                        }
                        contentItem: Text {
                            leftPadding: rememberCloseChoice.indicator.implicitWidth + 22
                            textFormat: Text.PlainText
                            text: rememberCloseChoice.text
                            color: Theme.mutedTextColor
                            font.pixelSize: Theme.bodyFontSize
                            verticalAlignment: Text.AlignVCenter
                            wrapMode: Text.WordWrap
                        }
                    }

                    DialogOkButton {
                        objectName: "closeChoiceOkButton"
                        Layout.fillWidth: true
                        onClicked: mainWindow.applyCloseChoice()
                    }
                }
            }
        }
    }

    function isWebAddress(address) {
        return /^https?:\/\/\S/i.test(String(address || "").trim())
    }

    // Only web addresses reach the browser: the site address comes from a downloaded document.
    function openExternalAddress(address) {
        if (isWebAddress(address))
            Qt.openUrlExternally(String(address).trim())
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
        updateTrayMenuTranslations()
        versionChecker.checkMinimumSupportedVersion()
        initializeSessionWhenAllowed()
        loadStoredWindowSize()
        windowSizeInitialized = true
    }
}
