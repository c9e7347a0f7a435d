import QtQuick
import QtTest
import appclient

// The side menu: gated entries, the order of its signals, the footer and the plan card.
Item {
    id: root
    width: 400
    height: 900

    // TestCase itself is never visible: the items under test live on this stage.
    Item {
        id: stage
        anchors.fill: parent
    }

    TestCase {
        id: testCase
        name: "SideMenu"
        when: windowShown

        Component {
            id: menuComponent
            MenuPage {
                width: 376
                height: 876
            }
        }

        property var emitted: []

        function init() {
            subscribeHandler.subscriptions = []
            emitted = []
        }

        function createMenu(props) {
            const menu = createTemporaryObject(menuComponent, stage, props || {})
            verify(menu)
            const log = testCase.emitted
            menu.sectionSelected.connect(function (index) { log.push("sectionSelected:" + index) })
            menu.loginRequested.connect(function () { log.push("loginRequested") })
            menu.logoutRequested.connect(function () { log.push("logoutRequested") })
            menu.closeRequested.connect(function () { log.push("closeRequested") })
            menu.aboutRequested.connect(function () { log.push("aboutRequested") })
            return menu
        }

        function test_signedOutEntries() {
            const menu = createMenu({ isLoggedIn: false })
            for (const name of ["storeButton", "announcementButton"]) {
                const entry = findChild(menu, name)
                verify(!entry.enabled, name)
                verify(findChild(entry, "lockIcon").visible, name + " shows no lock")
                mouseClick(entry)
            }
            compare(emitted, [], "a locked entry emitted")
            verify(!findChild(findChild(menu, "connectButton"), "lockIcon").visible)
            verify(!findChild(menu, "trafficSummaryCard").visible)

            mouseClick(findChild(menu, "profileLoginTarget"))
            compare(emitted, ["loginRequested", "closeRequested"])
            emitted.length = 0
            compare(findChild(menu, "logoutText").text, "Click to log in")
            mouseClick(findChild(menu, "logoutButton"))
            compare(emitted, ["loginRequested", "closeRequested"])
        }

        function test_signedInEntries_data() {
            return [
                { tag: "connect", name: "connectButton", index: 0 },
                { tag: "store", name: "storeButton", index: 1 },
                { tag: "support", name: "ticketButton", index: 2 },
                { tag: "official site", name: "officialSiteButton", index: 6 },
                { tag: "announcements", name: "announcementButton", index: 5 },
                { tag: "rewards", name: "rewardButton", index: 3 },
                { tag: "settings", name: "settingsButton", index: 4 }
            ]
        }

        function test_signedInEntries(data) {
            const menu = createMenu({ isLoggedIn: true, userEmail: "a@example.invalid" })
            const entry = findChild(menu, data.name)
            verify(entry.enabled)
            mouseClick(entry)
            compare(emitted, ["sectionSelected:" + data.index, "closeRequested"])
            menu.currentSection = data.index
            compare(menu.menuItemBackground(true, false, false), Theme.activeBackgroundColor)
            verify(entry.isActive)
        }

        function test_signedInProfileAndFooter() {
            const menu = createMenu({ isLoggedIn: true, userEmail: "<b>a@example.invalid</b>" })
            const title = findChild(menu, "profileTitle")
            compare(title.text, "<b>a@example.invalid</b>")
            compare(title.textFormat, Text.PlainText)
            verify(!findChild(menu, "profileHint").visible)
            mouseClick(findChild(menu, "profileLoginTarget"))
            compare(emitted, [], "the profile block takes clicks while signed in")
            compare(findChild(menu, "logoutText").text, "Logout")
            mouseClick(findChild(menu, "logoutButton"))
            compare(emitted, ["logoutRequested", "closeRequested"])
            emitted.length = 0
            mouseClick(findChild(menu, "closeButton"))
            compare(emitted, ["closeRequested"])
        }

        function test_versionLabel() {
            const menu = createMenu({ isLoggedIn: false })
            const label = findChild(menu, "versionLabel")
            compare(label.text, "v1.6.2")
            compare(label.color, Theme.mutedTextColor)
            mouseMove(label)
            tryCompare(label, "color", Theme.accentColor)
            mouseClick(label)
            compare(emitted, ["aboutRequested"])
        }

        function test_cardShowsTheFirstSubscriptionAndFollowsChanges() {
            subscribeHandler.subscriptions = [
                { name: "First", tier: "vip", id_string: "1" },
                { name: "Second", tier: "free", id_string: "2" }
            ]
            const menu = createMenu({ isLoggedIn: true, visible: false })
            const card = findChild(menu, "trafficSummaryCard")
            compare(menu.currentSubscription.name, "First")
            compare(card.subscriptionData.name, "First")
            verify(card.emptyActionEnabled && card.showResetActionWithoutTraffic)
            verify(!card.showResetScheduleWithoutTraffic)
            subscribeHandler.subscriptions = [{ name: "Renamed", tier: "vip", id_string: "1" }]
            compare(card.subscriptionData.name, "Renamed", "the hidden menu missed the change")
            subscribeHandler.subscriptions = []
            compare(menu.currentSubscription, {})

            card.emptyActionRequested()
            card.resetTrafficRequested()
            compare(emitted, ["sectionSelected:1", "closeRequested",
                              "sectionSelected:1", "closeRequested"])
        }

        function test_profileColours() {
            const menu = createMenu({ isLoggedIn: false })
            const block = findChild(menu, "profileLoginTarget")
            const area = findChild(menu, "profileLoginArea")
            compare(block.color, Qt.rgba(0, 0, 0, 0))
            mouseMove(block)
            tryCompare(block, "color", Theme.hoverBackgroundColor)
            tryCompare(findChild(menu, "profileTitle"), "color", Theme.accentColor)
            menu.isLoggedIn = true
            verify(!area.enabled)
            tryCompare(block, "color", Qt.rgba(0, 0, 0, 0))
            tryCompare(findChild(menu, "profileTitle"), "color", Theme.textColor)
        }
    }
}
