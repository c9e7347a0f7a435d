import QtQuick
import QtQuick.Window

// The main window's start-up face: the screen-size property the window fitting writes, the
// session start once the version check allows use, and the tray's menu texts and requests.
Window {
    id: root

    // Usable content size of the current screen, written by the window fitting (0 by 0 = unknown).
    property size desktopAvailableContentSize: Qt.size(0, 0)
    property bool sessionStarted: false

    width: 400
    height: 700
    visible: true
    title: appInfo.name

    function startSessionWhenAllowed() {
        if (!sessionStarted && versionChecker.canUseApp) {
            sessionStarted = true
            auth.initializeSession()
        }
    }

    function applyTrayTexts() {
        trayHandler.setMenuTranslations({
            "open_app": "Open app",
            "close_behavior": "Close behavior",
            "ask_every_time": "Ask every time",
            "exit_application": "Exit app",
            "minimize_to_tray": "Minimize to tray"
        })
    }

    function bringToFront() {
        root.show()
        if (root.visibility === Window.Minimized)
            root.showNormal()
        root.raise()
        root.requestActivate()
    }

    onClosing: function (close) {
        if (trayHandler.available && !trayHandler.exitRequested
                && trayHandler.closeBehavior === "tray") {
            close.accepted = false
            trayHandler.minimizeToTray()
            root.hide()
        }
    }

    Connections {
        target: versionChecker
        function onCanUseAppChanged() { root.startSessionWhenAllowed() }
    }

    Connections {
        target: trayHandler
        function onShowWindowRequested() { root.bringToFront() }
    }

    Component.onCompleted: {
        applyTrayTexts()
        versionChecker.checkMinimumSupportedVersion()
        startSessionWhenAllowed()
    }
}
