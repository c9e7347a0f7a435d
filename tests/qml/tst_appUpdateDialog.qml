import QtQuick
import QtTest
import appclient

// The update dialog over the updater fake: texts and buttons of its four modes, progress, the
// failure line that follows the updater's failures, and its ways of closing.
Item {
    id: root
    width: 360
    height: 700

    TestCase {
        id: testCase
        name: "AppUpdateDialog"
        when: windowShown

        Component {
            id: dialogComponent
            AppUpdateDialog {}
        }

        readonly property string noDownload: "No download is available for this device. Please try again later or visit the official website."

        function init() {
            versionChecker.resetFake()
            versionChecker.checked = true
            versionChecker.metadataFetchSucceeded = true
            versionChecker.latestCheckSucceeded = true
            versionChecker.updateAvailable = true
            versionChecker.latestVersion = "1.6.3"
            versionChecker.downloadUrl = "https://dl.test/tavlo.run"
            appUpdater.resetFake()
        }

        function createDialog() {
            const dialog = createTemporaryObject(dialogComponent, root)
            verify(dialog, "AppUpdateDialog could not be created")
            return dialog
        }

        function openDialog() {
            const dialog = createDialog()
            dialog.showUpdate()
            tryCompare(dialog, "opened", true)
            // A key pressed before the dialog is on screen is not its own; opened by itself, it
            // takes a click once the user has seen it.
            verify(userTime.pass(600), "the dialog was not drawn")
            return dialog
        }

        function part(dialog, name) {
            return findChild(dialog.contentItem, name)
        }

        function shown(dialog, name) {
            return part(dialog, name).visible
        }

        function test_offer_data() {
            return [
                { tag: "download offered", checker: {}, enabled: true, noDownloadLine: false },
                { tag: "during a check", checker: { isChecking: true }, enabled: false,
                  noDownloadLine: false },
                { tag: "no download address", checker: { downloadUrl: "" }, enabled: false,
                  noDownloadLine: true },
                { tag: "failed check", checker: { metadataFetchSucceeded: false, downloadUrl: "" },
                  enabled: false, noDownloadLine: true }
            ]
        }

        function test_offer(data) {
            for (const key in data.checker)
                versionChecker[key] = data.checker[key]
            const dialog = openDialog()
            compare(part(dialog, "updateTitle").text, "New version available")
            compare(part(dialog, "updateMessage").text,
                    "Version 1.6.3 is available. Download and install it now?")
            verify(shown(dialog, "updateNotice"))
            verify(!shown(dialog, "updateProgressBar"))
            verify(!shown(dialog, "updateFailure"))
            compare(shown(dialog, "updateNoDownload"), data.noDownloadLine)
            if (data.noDownloadLine)
                compare(part(dialog, "updateNoDownload").text, noDownload)
            compare(part(dialog, "updateLeftButton").text, "Not now")
            const download = part(dialog, "updateRightButton")
            compare(download.text, "Download")
            compare(download.enabled, data.enabled)
            mouseClick(download)
            compare(appUpdater.callCount("downloadUpdate"), data.enabled ? 1 : 0)
            verify(dialog.opened, "the dialog stays open to show the progress")
        }

        function test_progress_data() {
            return [
                { tag: "size not announced", state: "downloading", progress: -1,
                  indeterminate: true, percentage: null },
                { tag: "42 percent", state: "downloading", progress: 0.424,
                  indeterminate: false, percentage: "42%" },
                { tag: "installing", state: "installing", progress: 1, indeterminate: true,
                  percentage: null }
            ]
        }

        function test_progress(data) {
            appUpdater.state = data.state
            appUpdater.progress = data.progress
            const dialog = openDialog()
            const bar = part(dialog, "updateProgressBar")
            verify(bar.visible)
            compare(bar.indeterminate, data.indeterminate)
            compare(shown(dialog, "updatePercentage"), data.percentage !== null)
            if (data.percentage !== null)
                compare(part(dialog, "updatePercentage").text, data.percentage)
        }

        function test_modes_data() {
            return [
                { tag: "downloading", title: "Downloading update",
                  message: "You can close this window. The download will continue.",
                  left: "Close", right: "Cancel" },
                { tag: "ready", title: "Update downloaded",
                  message: "The download is ready. Use the system installer to finish updating.",
                  left: "Close", right: "Install" },
                { tag: "installing", title: "Preparing Installation",
                  message: "Disconnecting the VPN before opening the installer…",
                  left: "Close", right: null }
            ]
        }

        function test_modes(data) {
            appUpdater.state = data.tag
            const dialog = openDialog()
            compare(part(dialog, "updateTitle").text, data.title)
            compare(part(dialog, "updateMessage").text, data.message)
            verify(!shown(dialog, "updateNotice"))
            verify(!shown(dialog, "updateNoDownload"))
            compare(part(dialog, "updateLeftButton").text, data.left)
            const right = part(dialog, "updateRightButton")
            compare(right.visible, data.right !== null)
            if (data.right === null)
                return
            compare(right.text, data.right)
            verify(right.enabled)
            mouseClick(right)
            if (data.tag === "downloading") {
                compare(appUpdater.callCount("cancelDownload"), 1)
                tryCompare(dialog, "visible", false)
            } else {
                compare(appUpdater.callCount("installUpdate"), 1)
                verify(dialog.opened)
            }
        }

        // A failure opens the closed dialog with its text, in the mode the updater is left in.
        function test_failureWhileClosed_data() {
            return [
                { tag: "failed download", state: "idle", key: "update_download_failed",
                  text: "The download failed. Please try again.", title: "New version available" },
                { tag: "failed installation of a verified file", state: "ready",
                  key: "update_disconnect_failed",
                  text: "Unable to disconnect the VPN. Disconnect it, then try installing again.",
                  title: "Update downloaded" }
            ]
        }

        function test_failureWhileClosed(data) {
            const dialog = createDialog()
            verify(!dialog.visible)
            appUpdater.state = data.state
            appUpdater.errorKey = data.key
            appUpdater.operationFailed(data.key)
            tryCompare(dialog, "opened", true)
            compare(part(dialog, "updateTitle").text, data.title)
            verify(shown(dialog, "updateFailure"))
            compare(part(dialog, "updateFailure").text, data.text)
            compare(part(dialog, "updateFailure").color, Theme.dangerColor)

            // Kept when the dialog closes, and shown again by showUpdate.
            dialog.close()
            tryCompare(dialog, "visible", false)
            compare(dialog.failureKey, data.key)
            dialog.showUpdate()
            tryCompare(dialog, "opened", true)
            verify(shown(dialog, "updateFailure"))
        }

        function test_cancelClearsTheFailure() {
            appUpdater.state = "downloading"
            appUpdater.errorKey = "update_download_timeout"
            const dialog = openDialog()
            compare(part(dialog, "updateFailure").text, "The download timed out. Please try again.")
            mouseClick(part(dialog, "updateRightButton"))
            tryCompare(dialog, "visible", false)
            appUpdater.errorKey = ""
            appUpdater.state = "idle"
            dialog.showUpdate()
            tryCompare(dialog, "opened", true)
            verify(!shown(dialog, "updateFailure"))
        }

        function test_layoutAndClosing_data() {
            return [{ tag: "Escape" }, { tag: "press outside" }, { tag: "Not now" }]
        }

        function test_layoutAndClosing(data) {
            const dialog = openDialog()
            compare(dialog.width, 320)
            compare(dialog.z, 1200)
            verify(dialog.x >= 0 && dialog.x + dialog.width <= root.width)
            for (const name of ["updateTitle", "updateMessage", "updateNotice", "updatePercentage",
                                "updateFailure", "updateNoDownload"])
                compare(part(dialog, name).textFormat, Text.PlainText, name)
            if (data.tag === "Escape")
                keyClick(Qt.Key_Escape)
            else if (data.tag === "press outside")
                mouseClick(root, 2, 2)
            else
                mouseClick(part(dialog, "updateLeftButton"))
            tryCompare(dialog, "visible", false)
            compare(appUpdater.calls.length, 0)
        }

        function test_widthOnAWideWindow() {
            root.width = 600
            const dialog = openDialog()
            compare(dialog.width, 420)
            root.width = 360
        }
    }
}
