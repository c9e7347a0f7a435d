import QtQuick
import QtTest
import appclient

// The support page: the chat link built from the account at the moment of the click, and the
// encoding of its values.
Item {
    id: root
    width: 480
    height: 640

    TicketPage {
        id: ticketPage
        anchors.fill: parent
    }

    TestCase {
        name: "TicketPage"
        when: windowShown

        readonly property string base: "https://" + SupportChatConfig.host
                                       + "/chat/embed/?website_id=" + SupportChatConfig.siteId
        property url openedLink

        function cleanup() {
            auth.isLoggedIn = false
            auth.userEmail = ""
            auth.userTelephone = ""
            auth.userId = ""
            testHarness.clearOpenedUrls()
            urlOpener.outcome = "opened"
            // The page outlives the test functions: what its banner said goes with each.
            ticketPage.supportFlash.active = false
            ticketPage.supportFlash.title = ""
        }

        function test_crispParam_data() {
            return [
                { tag: "blank, colon, bar, plus", value: "a b:c|d+e", encoded: "a%20b%3Ac%7Cd%2Be" },
                { tag: "at sign kept", value: "a@b@c", encoded: "a@b@c" },
                { tag: "escaped at sign in the value", value: "x%40y", encoded: "x%2540y" },
                { tag: "unreserved marks", value: "AZaz09-_.!~*'()", encoded: "AZaz09-_.!~*'()" },
                { tag: "reserved marks", value: "/?#&=,;$", encoded: "%2F%3F%23%26%3D%2C%3B%24" },
                { tag: "upper-case hex of UTF-8", value: "张三é", encoded: "%E5%BC%A0%E4%B8%89%C3%A9" },
                { tag: "surrogate pair", value: "\uD83D\uDE00", encoded: "%F0%9F%98%80" },
                { tag: "lone high surrogate", value: "a\uD800", encoded: "a%EF%BF%BD" },
                { tag: "lone low surrogate", value: "\uDC00b", encoded: "%EF%BF%BDb" },
                { tag: "pair in the wrong order", value: "\uDE00\uD83D", encoded: "%EF%BF%BD%EF%BF%BD" },
                { tag: "number", value: 1001, encoded: "1001" },
                { tag: "nothing", value: undefined, encoded: "" }
            ]
        }

        function test_crispParam(data) {
            compare(ticketPage.crispParam(data.value), data.encoded)
        }

        function test_supportChatUrl_data() {
            const source = "Source%3A%20Tavlo%20VPN"
            const version = "Version%3A%201.6.2"
            return [
                { tag: "signed out, an earlier account's fields left in place", signedIn: false,
                  email: "alice@tavlo.test", telephone: "13800138000", userId: "1001",
                  query: "&user_nickname=" + source + "%20%7C%20Status%3A%20Not%20logged%20in%20%7C%20"
                         + version },
                { tag: "e-mail account", signedIn: true, email: "alice@tavlo.test", telephone: "",
                  userId: "1001",
                  query: "&user_email=alice@tavlo.test&user_nickname=" + source
                         + "%20%7C%20User%20ID%3A%201001%20%7C%20" + version },
                { tag: "plus in the address, blanks around it", signedIn: true,
                  email: "  a+b@x.test ", telephone: "", userId: "7",
                  query: "&user_email=a%2Bb@x.test&user_nickname=" + source
                         + "%20%7C%20User%20ID%3A%207%20%7C%20" + version },
                { tag: "telephone account", signedIn: true, email: "+86 13800138000",
                  telephone: "13800138000", userId: "1002",
                  query: "&user_phone=%2B8613800138000&user_nickname=" + source
                         + "%20%7C%20User%20ID%3A%201002%20%7C%20" + version },
                { tag: "address beginning with @", signedIn: true, email: "@x.test", telephone: "",
                  userId: "5",
                  query: "&user_nickname=" + source + "%20%7C%20User%20ID%3A%205%20%7C%20" + version },
                { tag: "address without @", signedIn: true, email: "nobody", telephone: "",
                  userId: "5",
                  query: "&user_nickname=" + source + "%20%7C%20User%20ID%3A%205%20%7C%20" + version },
                { tag: "empty user id", signedIn: true, email: "", telephone: "", userId: "",
                  query: "&user_nickname=" + source + "%20%7C%20" + version },
                { tag: "non-ASCII user id", signedIn: true, email: "", telephone: "", userId: "张三",
                  query: "&user_nickname=" + source + "%20%7C%20User%20ID%3A%20%E5%BC%A0%E4%B8%89%20%7C%20"
                         + version },
                { tag: "lone surrogate", signedIn: true, email: "", telephone: "", userId: "1\uD800",
                  query: "&user_nickname=" + source + "%20%7C%20User%20ID%3A%201%EF%BF%BD%20%7C%20"
                         + version }
            ]
        }

        function test_supportChatUrl(data) {
            auth.userEmail = data.email
            auth.userTelephone = data.telephone
            auth.userId = data.userId
            auth.isLoggedIn = data.signedIn
            compare(ticketPage.buildSupportChatUrl(), base + data.query)
        }

        // Enabled while signed out too; the link goes to the desktop's browser as built at the
        // click (the recorder keeps the address in its decoded form).
        function test_buttonOpensTheLink() {
            const button = ticketPage.openChatButton
            verify(button.enabled)
            mouseClick(button)
            openedLink = base + "&user_nickname=Source%3A%20Tavlo%20VPN%20%7C%20"
                    + "Status%3A%20Not%20logged%20in%20%7C%20Version%3A%201.6.2"
            compare(testHarness.openedUrls, [openedLink.toString()])
            auth.isLoggedIn = true
            auth.userEmail = "alice@tavlo.test"
            verify(button.enabled)
            mouseClick(button)
            compare(testHarness.openedUrls.length, 2)
            verify(testHarness.openedUrls[1].indexOf("&user_email=alice@tavlo.test&") > 0)
            verify(!ticketPage.supportFlash.active)
        }

        // Nothing on the desktop opened the chat, at once (no opener) or as the opener ended (no
        // browser): the page says so.
        function test_openerFailureIsTold_data() {
            return [{ tag: "no opener", outcome: "refused" },
                    { tag: "the opener failed", outcome: "failed" }]
        }

        function test_openerFailureIsTold(data) {
            urlOpener.outcome = data.outcome
            mouseClick(ticketPage.openChatButton)
            compare(testHarness.openedUrls.length, 1)
            verify(testHarness.openedUrls[0].startsWith(base))
            tryVerify(function () { return ticketPage.supportFlash.active }, 5000,
                      "a chat that did not open was not told")
            compare(ticketPage.supportFlash.title, "The link could not be opened")
        }

        function test_everyTextIsPlain() {
            const texts = []
            const walk = function (item) {
                for (let i = 0; i < item.children.length; ++i) {
                    const child = item.children[i]
                    if (String(child).indexOf("QQuickText(") === 0)
                        texts.push(child.textFormat)
                    walk(child)
                }
            }
            walk(ticketPage)
            compare(texts, [Text.PlainText, Text.PlainText, Text.PlainText, Text.PlainText,
                            Text.PlainText])
        }
    }
}
