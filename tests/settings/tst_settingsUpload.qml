import QtQuick
import QtTest
import appclient

// The Upload Logs row and its confirmation dialog against the account and service fakes.
Item {
    id: root
    width: 480
    height: 800

    SettingsPage {
        id: settingsPage
        anchors.fill: parent
        active: true
    }

    SignalSpy {
        id: requestSpy
        target: settingsPage
        signalName: "uploadLogsRequested"
    }

    SettingsPageTestCase {
        name: "SettingsUpload"
        page: settingsPage

        readonly property var dialog: settingsPage.uploadDialog
        readonly property var uploadRow: settingsPage.uploadLogsRow

        function init() {
            auth.isLoggedIn = true
            service.isUploadingLogs = false
            settingsPage.active = true
            requestSpy.clear()
        }

        function cleanup() {
            dialog.close()
            tryCompare(dialog, "visible", false)
        }

        function openDialog() {
            clickRow(uploadRow)
            tryCompare(dialog, "opened", true)
        }

        function test_signedOutRowIsLocked() {
            auth.isLoggedIn = false
            verify(!uploadRow.enabled)
            verify(findChild(uploadRow, "uploadLockIcon").visible)
            verify(Qt.colorEqual(findChild(uploadRow, "uploadTitle").color, Theme.iconDisabledColor))
            verify(Qt.colorEqual(findChild(uploadRow, "uploadIcon").tint, Theme.iconDisabledColor))
            clickRow(uploadRow)
            verify(!dialog.visible)

            auth.isLoggedIn = true
            verify(uploadRow.enabled)
            verify(!findChild(uploadRow, "uploadLockIcon").visible)
            verify(Qt.colorEqual(findChild(uploadRow, "uploadTitle").color, Theme.textColor))
        }

        function test_uploadRunning() {
            service.isUploadingLogs = true
            verify(!uploadRow.enabled)
            compare(findChild(uploadRow, "uploadTitle").text, "Uploading…")
            const busy = findChild(uploadRow, "uploadBusyIndicator")
            verify(busy.visible && busy.running)
            verify(!findChild(uploadRow, "uploadIcon").visible)
            clickRow(uploadRow)
            verify(!dialog.visible)
            service.isUploadingLogs = false
            compare(findChild(uploadRow, "uploadTitle").text, "Upload Logs")
            verify(!busy.running)
        }

        function test_confirmRequestsOnce() {
            openDialog()
            compare(dialog.parent, root.Window.window.contentItem)
            compare(dialog.width, Math.min(root.width - 40, 420))
            compare(dialog.z, 115)
            verify(dialog.modal)
            verify(dialog.confirmButton.enabled)
            mouseClick(dialog.confirmButton)
            compare(requestSpy.count, 1)
            tryCompare(dialog, "visible", false)
            compare(requestSpy.count, 1)
        }

        function test_signOutWhileOpenDisablesConfirm() {
            openDialog()
            auth.isLoggedIn = false
            verify(!dialog.confirmButton.enabled)
            mouseClick(dialog.confirmButton)
            compare(requestSpy.count, 0)
            auth.isLoggedIn = true
            verify(dialog.confirmButton.enabled)
        }

        // Confirm closes the dialog first and asks again: an upload that started meanwhile (here
        // as the dialog closes) is not requested twice.
        function test_confirmMeetingARunningUploadOnlyCloses() {
            openDialog()
            const startUpload = function () { service.isUploadingLogs = true }
            dialog.aboutToHide.connect(startUpload)
            mouseClick(dialog.confirmButton)
            dialog.aboutToHide.disconnect(startUpload)
            compare(requestSpy.count, 0)
            tryCompare(dialog, "visible", false)
        }

        function test_closingWithoutRequest_data() {
            return [
                { tag: "section left", how: "inactive" },
                { tag: "Escape", how: "escape" },
                { tag: "press outside", how: "outside" },
                { tag: "Cancel", how: "cancel" }
            ]
        }

        function test_closingWithoutRequest(data) {
            openDialog()
            if (data.how === "inactive")
                settingsPage.active = false
            else if (data.how === "escape")
                keyClick(Qt.Key_Escape)
            else if (data.how === "outside")
                mouseClick(root, 4, 4)
            else
                mouseClick(dialog.cancelButton)
            tryCompare(dialog, "visible", false)
            compare(requestSpy.count, 0)
        }

        // The question says what is sent and to whom, in every language, before it asks.
        function test_questionSaysWhatGoesWhere_data() {
            return [
                { tag: "en", language: "en",
                  words: ["encrypted diagnostic logs", "this device", "support team",
                          "phone number or email"],
                  question: "Do you want to upload logs?" },
                { tag: "zh", language: "zh", words: ["加密诊断日志", "本设备", "客服团队", "手机号或邮箱"],
                  question: "是否要上传日志？" },
                { tag: "zh-Hant", language: "zh-Hant",
                  words: ["加密診斷日誌", "本裝置", "客服團隊", "手機號或郵箱"],
                  question: "是否要上傳日誌？" }
            ]
        }

        function test_questionSaysWhatGoesWhere(data) {
            const before = Translations.currentLanguage
            Translations.currentLanguage = data.language
            let shown = null
            try {
                openDialog()
                const details = findChild(dialog.contentItem, "uploadDialogDetails")
                const question = findChild(dialog.contentItem, "uploadDialogMessage")
                shown = { details: details.text, question: question.text,
                          visible: details.visible && question.visible,
                          detailsFirst: details.y + details.height <= question.y }
            } finally {
                Translations.currentLanguage = before
            }
            verify(shown.visible)
            verify(shown.detailsFirst, "the question stands before what it is about")
            compare(shown.question, data.question)
            for (const word of data.words)
                verify(shown.details.indexOf(word) >= 0, shown.details + " lacks " + word)
        }

        function test_everyTextIsPlain() {
            openDialog()
            compare(richTexts(dialog.contentItem), [])
            compare(richTexts(settingsPage), [])
        }
    }
}
