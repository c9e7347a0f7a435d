import QtQuick
import QtTest
import appclient

// The about dialog: name, version, footer, the legal links built from the website address of the
// version check, and its ways of closing.
Item {
    id: root
    width: 360
    height: 640

    TestCase {
        id: testCase
        name: "AboutDialog"
        when: windowShown

        Component {
            id: dialogComponent
            AboutDialog {}
        }

        function init() {
            versionChecker.resetFake()
            testHarness.clearOpenedUrls()
            urlOpener.outcome = "opened"
        }

        function openDialog(updateUrl) {
            versionChecker.updateUrl = updateUrl
            const dialog = createTemporaryObject(dialogComponent, root)
            verify(dialog, "AboutDialog could not be created")
            // Opened from the menu by the user's click.
            userTime.byClick(function () { dialog.open() })
            tryCompare(dialog, "opened", true)
            // A key pressed before the dialog is on screen is not its own.
            verify(testHarness.waitForPresentation(root.Window.window), "the dialog was not drawn")
            return dialog
        }

        function clickRow(dialog, name) {
            mouseClick(findChild(dialog.contentItem, name))
        }

        function test_legalLinks_data() {
            return [
                { tag: "trailing slashes", url: "https://x.test//",
                  opened: ["https://x.test/en/docs/terms-of-service",
                           "https://x.test/en/docs/privacy-policy"] },
                { tag: "path kept", url: "https://x.test/site",
                  opened: ["https://x.test/site/en/docs/terms-of-service",
                           "https://x.test/site/en/docs/privacy-policy"] },
                { tag: "query and fragment dropped", url: "https://x.test/site/?ref=app#top",
                  opened: ["https://x.test/site/en/docs/terms-of-service",
                           "https://x.test/site/en/docs/privacy-policy"] },
                { tag: "fragment only", url: "https://x.test#/home",
                  opened: ["https://x.test/en/docs/terms-of-service",
                           "https://x.test/en/docs/privacy-policy"] },
                { tag: "no website yet", url: "", opened: [] },
                { tag: "not a web address", url: "file:///etc", opened: [] }
            ]
        }

        function test_legalLinks(data) {
            const dialog = openDialog(data.url)
            clickRow(dialog, "termsRow")
            clickRow(dialog, "privacyRow")
            compare(testHarness.openedUrls, data.opened)
            verify(dialog.opened, "a link row leaves the dialog open")
        }

        // A link nothing on the desktop opened (at once: no opener; as the opener ended: no
        // browser) is told under the links, until the next link opens or the dialog opens again.
        function test_aLinkNothingOpens_data() {
            return [{ tag: "no opener", outcome: "refused" },
                    { tag: "the opener failed", outcome: "failed" }]
        }

        function test_aLinkNothingOpens(data) {
            const dialog = openDialog("https://x.test/")
            const note = findChild(dialog.contentItem, "aboutLinkNote")
            verify(!note.visible)
            urlOpener.outcome = data.outcome
            clickRow(dialog, "termsRow")
            tryVerify(function () { return note.visible }, 5000,
                      "a link that did not open was not told")
            compare(note.text, Translations.t("link_open_failed_message"))
            urlOpener.outcome = "opened"
            clickRow(dialog, "privacyRow")
            verify(!note.visible)
            urlOpener.outcome = data.outcome
            clickRow(dialog, "privacyRow")
            tryVerify(function () { return note.visible })
            dialog.close()
            tryCompare(dialog, "visible", false)
            userTime.byClick(function () { dialog.open() })
            tryCompare(dialog, "opened", true)
            verify(!note.visible, "the note outlived the dialog")
        }

        function test_linksFollowALaterCheck() {
            const dialog = openDialog("https://old.test/")
            versionChecker.updateUrl = "https://new.test/"
            clickRow(dialog, "termsRow")
            compare(testHarness.openedUrls, ["https://new.test/en/docs/terms-of-service"])
        }

        function test_contentAndWidth() {
            const dialog = openDialog("")
            compare(findChild(dialog.contentItem, "aboutName").text, "Tavlo VPN")
            compare(findChild(dialog.contentItem, "aboutVersion").text, "Version 1.6.2")
            compare(findChild(dialog.contentItem, "aboutFooter").text,
                    "\u00a9 " + new Date().getFullYear() + " Tavlo VPN")
            // The narrowest window keeps a margin on each side.
            compare(dialog.width, 320)
            root.width = 480
            compare(dialog.width, 360)
            root.width = 360
        }

        function test_closing_data() {
            return [{ tag: "close button" }, { tag: "Escape" }, { tag: "press outside" }]
        }

        function test_closing(data) {
            const dialog = openDialog("https://x.test")
            if (data.tag === "close button")
                mouseClick(findChild(dialog.contentItem, "aboutCloseButton"))
            else if (data.tag === "Escape")
                keyClick(Qt.Key_Escape)
            else
                mouseClick(root, 4, 4)
            tryCompare(dialog, "visible", false)
            compare(testHarness.openedUrls, [])
        }
    }
}
