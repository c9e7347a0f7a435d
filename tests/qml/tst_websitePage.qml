import QtQuick
import QtTest
import appclient

// The official-site page: the update entry through every state of the version check and the
// updater, the website address as text and QR code, the site buttons and the save feedback.
Item {
    id: root
    width: 400
    height: 820

    Item {
        id: stage
        anchors.fill: parent
    }

    TestCase {
        id: testCase
        name: "WebsitePage"
        when: windowShown

        Component {
            id: pageComponent
            WebsitePage {
                width: 380
                height: 800
            }
        }

        SignalSpy {
            id: requestSpy
            signalName: "updateRequested"
        }

        function init() {
            versionChecker.resetFake()
            appUpdater.resetFake()
            qrCode.text = ""
            qrCode.imageDataUrl = ""
            qrCode.clearCalls()
            testHarness.clearOpenedUrls()
            urlOpener.outcome = "opened"
            requestSpy.clear()
        }

        function cleanup() {
            Translations.currentLanguage = "en"
        }

        function createPage(checker, updaterState) {
            for (const key in checker)
                versionChecker[key] = checker[key]
            appUpdater.state = updaterState || "idle"
            const page = createTemporaryObject(pageComponent, stage)
            verify(page, "WebsitePage could not be created")
            requestSpy.target = page
            return page
        }

        // A completed check that found a downloadable newer release and the website.
        function offer(extra) {
            const state = { checked: true, metadataFetchSucceeded: true, latestCheckSucceeded: true,
                            updateAvailable: true, latestVersion: "1.6.3",
                            downloadUrl: "https://dl.test/tavlo.run", updateUrl: "https://site.test/",
                            checkCooldownRemaining: 0 }
            for (const key in extra)
                state[key] = extra[key]
            return state
        }

        function upToDate(extra) {
            return offer(Object.assign({ updateAvailable: false, latestVersion: "1.6.2",
                                         downloadUrl: "" }, extra))
        }

        function test_updateEntry_data() {
            const noDownload = "No download is available for this device. Please try again later or visit the official website."
            return [
                { tag: "downloading during a check", updater: "downloading",
                  checker: offer({ isChecking: true }), label: "View Download", enabled: true,
                  click: "requested", hint: null },
                { tag: "downloading in the pause", updater: "downloading",
                  checker: offer({ checkCooldownRemaining: 12, updateUrl: "" }),
                  label: "View Download", enabled: true, click: "requested", hint: null },
                { tag: "installing", updater: "installing", checker: offer({}),
                  label: "Preparing Installation", enabled: true, click: "requested", hint: null },
                { tag: "installer ready", updater: "ready", checker: offer({ checkCooldownRemaining: 3 }),
                  label: "Install", enabled: true, click: "requested", hint: null },
                { tag: "check running", checker: offer({ isChecking: true }),
                  label: "Checking For Updates…", enabled: false, click: "none", hint: null },
                { tag: "update offered in the pause", checker: offer({ checkCooldownRemaining: 12 }),
                  label: "Update To Latest Version", enabled: true, click: "requested", hint: null },
                { tag: "up to date in the pause", checker: upToDate({ checkCooldownRemaining: 30 }),
                  label: "Already Up To Date", enabled: false, click: "none", hint: null },
                { tag: "up to date after the pause", checker: upToDate({}),
                  label: "Check For Updates", enabled: true, click: "check", hint: null },
                { tag: "update without website, in the pause",
                  checker: offer({ updateUrl: "", checkCooldownRemaining: 12 }),
                  label: "Update Check Unavailable", enabled: false, click: "none",
                  hint: "Website link unavailable\nTry again in 12 seconds." },
                { tag: "update without website, after the pause", checker: offer({ updateUrl: "  " }),
                  label: "Retry Update Check", enabled: true, click: "check",
                  hint: "Website link unavailable" },
                { tag: "offer without download, in the pause",
                  checker: offer({ downloadUrl: "", checkCooldownRemaining: 12 }),
                  label: "Update Check Unavailable", enabled: false, click: "none",
                  hint: noDownload + "\nTry again in 12 seconds." },
                { tag: "failed check, in the pause",
                  checker: { checked: true, metadataFetchSucceeded: false, updateUrl: "https://site.test/",
                             checkCooldownRemaining: 5 },
                  label: "Update Check Unavailable", enabled: false, click: "none",
                  hint: "Try again in 5 seconds." },
                { tag: "failed check, after the pause",
                  checker: { checked: true, metadataFetchSucceeded: false, updateUrl: "https://site.test/" },
                  label: "Retry Update Check", enabled: true, click: "check", hint: null },
                { tag: "no check completed", checker: {},
                  label: "Check For Updates", enabled: false, click: "none", hint: null }
            ]
        }

        function test_updateEntry(data) {
            const page = createPage(data.checker, data.updater)
            const button = page.checkUpdateButton
            const hint = findChild(page, "updateHint")
            compare(button.text, data.label)
            compare(button.enabled, data.enabled)
            compare(hint.visible, data.hint !== null)
            if (data.hint !== null)
                compare(hint.text, data.hint)

            mouseClick(button)
            compare(requestSpy.count, data.click === "requested" ? 1 : 0)
            compare(versionChecker.callCount("checkForUpdates"), data.click === "check" ? 1 : 0)
        }

        // The entry follows the pause as it runs out, without the page being rebuilt.
        function test_pauseRunsOut() {
            const page = createPage(upToDate({ checkCooldownRemaining: 1 }))
            compare(page.checkUpdateButton.text, "Already Up To Date")
            verify(!page.checkUpdateButton.enabled)
            versionChecker.checkCooldownRemaining = 0
            compare(page.checkUpdateButton.text, "Check For Updates")
            verify(page.checkUpdateButton.enabled)

            versionChecker.metadataFetchSucceeded = false
            versionChecker.checkCooldownRemaining = 1
            const hint = findChild(page, "updateHint")
            verify(hint.visible)
            compare(hint.text, "Try again in 1 second.")
            Translations.currentLanguage = "zh"
            compare(hint.text, "请在 1 秒后重试。")
            Translations.currentLanguage = "zh-Hant"
            compare(hint.text, "請在 1 秒後重試。")
            Translations.currentLanguage = "en"
            versionChecker.checkCooldownRemaining = 0
            verify(!hint.visible)
            compare(page.checkUpdateButton.text, "Retry Update Check")
        }

        function test_address_data() {
            return [
                { tag: "spaces and trailing slashes", url: "  https://Example.test/a//  ",
                  line: "Official Website: Example.test/a", qr: "https://Example.test/a//",
                  opened: "https://example.test/a//" },
                { tag: "scheme in capitals stays", url: "HTTPS://x.test",
                  line: "Official Website: HTTPS://x.test", qr: "HTTPS://x.test",
                  opened: "https://x.test" },
                { tag: "http", url: "http://plain.test/", line: "Official Website: plain.test",
                  qr: "http://plain.test/", opened: "http://plain.test/" },
                { tag: "only spaces", url: "   ", line: "Official Website: Website link unavailable",
                  qr: "", opened: null },
                { tag: "not a web address", url: "javascript:alert(1)",
                  line: "Official Website: javascript:alert(1)", qr: "javascript:alert(1)",
                  opened: null }
            ]
        }

        function test_address(data) {
            qrCode.imageDataUrl = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=="
            const page = createPage(upToDate({ updateUrl: data.url }))
            compare(findChild(page, "addressLine").text, data.line)
            compare(qrCode.text, data.qr)
            const open = findChild(page, "openSiteButton")
            const save = findChild(page, "saveQrButton")
            compare(open.enabled, data.qr !== "")
            compare(save.enabled, data.qr !== "")
            mouseClick(open)
            compare(testHarness.openedUrls, data.opened === null ? [] : [data.opened])
            verify(!page.websiteFlash.active, "nothing to say when the browser opened it")
            mouseClick(save)
            compare(qrCode.callCount("saveQrCode"), data.qr !== "" ? 1 : 0)
        }

        // Nothing on the desktop opened the site, at once (no opener) or as the opener ended (no
        // browser): the page says so.
        function test_openerFailureIsTold_data() {
            return [{ tag: "no opener", outcome: "refused" },
                    { tag: "the opener failed", outcome: "failed" }]
        }

        function test_openerFailureIsTold(data) {
            const page = createPage(upToDate({}))
            urlOpener.outcome = data.outcome
            mouseClick(findChild(page, "openSiteButton"))
            compare(testHarness.openedUrls, ["https://site.test/"])
            tryVerify(function () { return page.websiteFlash.active }, 5000,
                      "a site that did not open was not told")
            compare(page.websiteFlash.title, "The link could not be opened")
            compare(page.websiteFlash.message, Translations.t("link_open_failed_message"))
        }

        function test_qrFollowsTheAddress() {
            const page = createPage(upToDate({ updateUrl: "https://one.test/" }))
            compare(qrCode.text, "https://one.test/")
            const image = findChild(page, "qrImage")
            verify(!image.smooth)
            verify(!image.cache)
            versionChecker.updateUrl = "https://two.test/"
            compare(qrCode.text, "https://two.test/")
            versionChecker.updateUrl = ""
            compare(qrCode.text, "")
            verify(!findChild(page, "saveQrButton").enabled)
        }

        function test_saveFeedbackOnlyWhileActive() {
            const page = createPage(upToDate({}))
            const flash = page.websiteFlash
            qrCode.operationFailed("Failed to encode QR code image")
            verify(!flash.active, "no flash while another section is shown")

            page.active = true
            qrCode.qrCodeSaved("/home/user/Pictures/Tavlo VPN.png")
            verify(flash.active)
            verify(flash.success)
            compare(flash.title, "QR code saved")
            compare(flash.message, "The QR code was saved to your device.")
            qrCode.operationFailed("Failed to save QR code to /media/usb/Tavlo VPN.png: No space left on device")
            verify(!flash.success)
            compare(flash.title, "Unable to save QR code")
            compare(flash.message, "Please check storage access and try again.\n"
                    + "Failed to save QR code to /media/usb/Tavlo VPN.png: No space left on device")
        }

        function test_versionLine() {
            const page = createPage(upToDate({}))
            compare(findChild(page, "versionLine").text, "Current version: 1.6.2")
            compare(findChild(page, "versionLine").textFormat, Text.PlainText)
            compare(findChild(page, "updateHint").textFormat, Text.PlainText)
            compare(findChild(page, "addressLine").textFormat, Text.PlainText)
        }
    }
}
