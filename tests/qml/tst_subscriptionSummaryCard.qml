import QtQuick
import QtQuick.Layouts
import QtTest
import appclient

// The plan summary card: its derived values (bytes, UTC+8 dates, remaining share, reset days,
// colour bands), what shows in which state, its two actions and its look in both themes.
Item {
    id: root
    width: 420
    height: 900

    Rectangle {
        id: stage
        anchors.fill: parent
        color: Theme.contentBackgroundColor
    }

    // Stands in for the presentation service: answers by language and plan name (else by
    // language alone), and counts its calls. Mutating
    // `answers` announces nothing, so only a raised revision makes the card ask again.
    QtObject {
        id: presentation
        property int revision: 0
        property var answers: ({})
        property var calls: []
        property int ensureCount: 0
        function plan(name, catalogId, tier, language) {
            calls.push([name, catalogId, tier, language])
            return answers[language + ":" + name] || answers[language] || ({})
        }
        function ensureLoaded() {
            ensureCount += 1
        }
    }

    TestCase {
        id: testCase
        name: "SubscriptionSummaryCard"
        when: windowShown

        readonly property real day: 86400000

        Component {
            id: cardComponent
            SubscriptionSummaryCard {
                x: 20
                y: 20
                width: 360
            }
        }

        SignalSpy { id: resetSpy; signalName: "resetTrafficRequested" }
        SignalSpy { id: emptySpy; signalName: "emptyActionRequested" }

        function init() {
            Theme.darkMode = false
            Translations.currentLanguage = "en"
            presentation.answers = ({})
            presentation.calls = []
            presentation.ensureCount = 0
            resetSpy.clear()
            emptySpy.clear()
        }

        function cleanup() {
            Theme.darkMode = false
            Translations.currentLanguage = "en"
        }

        // A limited "vip" plan; `extra` overrides or adds keys.
        function record(extra) {
            const r = {
                id: 7, id_string: "7", name: "Gold", tier: "vip",
                traffic: 4000, download: 600, upload: 400,
                expire_time: 1735689600000, reset_time: 0, can_reset_traffic: false,
                subscribe_id: 3, subscribe_id_string: "3"
            }
            for (const key in (extra || {}))
                r[key] = extra[key]
            return r
        }

        function createCard(props) {
            const all = { presentationService: presentation }
            for (const key in (props || {}))
                all[key] = props[key]
            const card = createTemporaryObject(cardComponent, stage, all)
            verify(card)
            // Widths below come from the layouts, which settle in the next frame.
            waitForRendering(card)
            resetSpy.target = card
            emptySpy.target = card
            return card
        }

        // The layouts have placed everything: at once when nothing waits for a polish (a
        // second waitForRendering there would wait out its timeout for a frame never drawn).
        function settle(item) {
            verify(testHarness.waitForPolish(item), "the layouts settle")
        }

        function child(card, name) {
            const item = findChild(card, name)
            verify(item, name)
            return item
        }

        function sameColor(actual, expected, what) {
            verify(Qt.colorEqual(actual, expected), what + ": " + actual + " is not " + expected)
        }

        function test_bytes_data() {
            return [
                { tag: "zero as GB", bytes: 0, zeroAsGb: true, text: "0 GB" },
                { tag: "zero", bytes: 0, zeroAsGb: false, text: "0 B" },
                { tag: "zero, flag not exactly true", bytes: 0, zeroAsGb: "true", text: "0 B" },
                { tag: "negative", bytes: -5, zeroAsGb: true, text: "0 GB" },
                { tag: "missing", bytes: undefined, zeroAsGb: false, text: "0 B" },
                { tag: "bytes", bytes: 512, zeroAsGb: true, text: "512 B" },
                { tag: "one KB", bytes: 1024, zeroAsGb: true, text: "1.0 KB" },
                { tag: "half rounds up", bytes: 1280, zeroAsGb: true, text: "1.3 KB" },
                { tag: "100 drops the decimal", bytes: 102400, zeroAsGb: true, text: "100 KB" },
                { tag: "rounds to 1024 in place", bytes: 1048575, zeroAsGb: true, text: "1024 KB" },
                { tag: "rounds to 100.0 in place", bytes: 104815657, zeroAsGb: true,
                  text: "100.0 MB" },
                { tag: "no unit above TB", bytes: Math.pow(2, 50), zeroAsGb: true,
                  text: "1024 TB" }
            ]
        }

        function test_bytes(data) {
            const card = createCard()
            compare(card.formatTrafficBytes(data.bytes, data.zeroAsGb), data.text)
        }

        function test_dates_data() {
            return [
                { tag: "new year in UTC+8", stamp: 1735689600000, text: "2025-01-01 08:00 UTC+8" },
                { tag: "seconds dropped", stamp: 1735660799999, text: "2024-12-31 23:59 UTC+8" },
                { tag: "first millisecond", stamp: 1, text: "1970-01-01 08:00 UTC+8" },
                { tag: "zero", stamp: 0, text: "" },
                { tag: "negative", stamp: -1, text: "" },
                { tag: "missing", stamp: undefined, text: "" },
                { tag: "out of range", stamp: 9e15, text: "" }
            ]
        }

        function test_dates(data) {
            const card = createCard({ subscriptionData: record({ expire_time: data.stamp }) })
            compare(card.formatDate(data.stamp), data.text)
            compare(card.expiryDateTime, data.text)
            compare(child(card, "subscriptionExpiryText").text,
                    "Expires " + (data.text !== "" ? data.text : "No expiration limit"))
        }

        function test_usage_data() {
            const accent = "#1565c0"
            return [
                { tag: "a quarter used", traffic: 4000, download: 600, upload: 400, ratio: 0.25,
                  percent: 75, colour: accent, value: "1000 B / 3.9 KB" },
                { tag: "34 of 100", traffic: 100, download: 34, upload: 0, ratio: 0.34,
                  percent: 65, colour: accent, value: "34 B / 100 B" },
                { tag: "nothing used", traffic: 1000, download: 0, upload: 0, ratio: 0,
                  percent: 100, colour: accent, value: "0 GB / 1000 B" },
                { tag: "one byte short of 0.6", traffic: 1000, download: 599, upload: 0,
                  ratio: 0.599, percent: 40, colour: accent, value: "599 B / 1000 B" },
                { tag: "exactly 0.6", traffic: 100, download: 60, upload: 0, ratio: 0.6,
                  percent: 40, colour: "#d97757", value: "60 B / 100 B" },
                { tag: "exactly 0.82", traffic: 100, download: 80, upload: 2, ratio: 0.82,
                  percent: 18, colour: "#c15c4a", value: "82 B / 100 B" },
                { tag: "exactly 0.94", traffic: 100, download: 94, upload: 0, ratio: 0.94,
                  percent: 6, colour: "#a9473a", value: "94 B / 100 B" },
                { tag: "one byte left", traffic: 1000, download: 999, upload: 0, ratio: 0.999,
                  percent: 1, colour: "#a9473a", value: "999 B / 1000 B" },
                { tag: "used up", traffic: 1000, download: 500, upload: 500, ratio: 1,
                  percent: 0, colour: "#a9473a", value: "1000 B / 1000 B" },
                { tag: "over the total", traffic: 1000, download: 1200, upload: 0, ratio: 1,
                  percent: 0, colour: "#a9473a", value: "1.2 KB / 1000 B" },
                { tag: "negative counts as 0", traffic: 1000, download: -50, upload: 100,
                  ratio: 0.1, percent: 90, colour: accent, value: "100 B / 1000 B" }
            ]
        }

        // The shown usage: each amount in its own unit and precision, a used 0 as "0 GB".
        function test_usageValue_data() {
            const mb = 1024 * 1024
            const gb = 1024 * mb
            return [
                { tag: "free plan, nothing used", used: 0, total: gb, text: "0 GB / 1.0 GB" },
                { tag: "part of a GB", used: 300 * mb, total: gb, text: "300 MB / 1.0 GB" },
                { tag: "small plan in MB", used: 20 * mb, total: 50 * mb,
                  text: "20.0 MB / 50.0 MB" },
                { tag: "a decimal below 100, none from 100", used: 13 * gb, total: 200 * gb,
                  text: "13.0 GB / 200 GB" },
                { tag: "little of a large plan", used: 5 * mb, total: 200 * gb,
                  text: "5.0 MB / 200 GB" },
                { tag: "large plan", used: 150 * gb, total: 200 * gb, text: "150 GB / 200 GB" },
                { tag: "used above the total", used: 1.5 * gb, total: 900 * mb,
                  text: "1.5 GB / 900 MB" },
                { tag: "bytes", used: 12, total: 900, text: "12 B / 900 B" },
                { tag: "half rounds up on both", used: 1280, total: 1280, text: "1.3 KB / 1.3 KB" },
                { tag: "no unit above TB", used: 0, total: Math.pow(2, 50),
                  text: "0 GB / 1024 TB" }
            ]
        }

        function test_usageValue(data) {
            const card = createCard({
                subscriptionData: record({ traffic: data.total, download: data.used, upload: 0 })
            })
            verify(card.hasTrafficUsageData)
            compare(child(card, "trafficUsageValue").text, data.text)
        }

        function test_usage(data) {
            const card = createCard({
                subscriptionData: record({ traffic: data.traffic, download: data.download,
                                           upload: data.upload })
            })
            verify(card.hasTrafficUsageData)
            fuzzyCompare(card.trafficUsageRatio, data.ratio, 1e-12)
            compare(card.trafficRemainingPercent, data.percent)
            sameColor(card.trafficProgressColor(), data.colour, "band colour")
            compare(child(card, "trafficUsageValue").text, data.value)
            compare(child(card, "trafficRemainingText").text, data.percent + "% remaining")

            const track = child(card, "trafficTrack")
            const fill = child(card, "trafficUsageFill")
            compare(fill.width, track.width * data.ratio)
            verify(fill.width <= track.width, "the fill overflows its track")
            compare(fill.visible, data.ratio > 0)
            sameColor(fill.color, data.colour, "fill")
        }

        // `expires` is the plan's end from now (0: no end); a reset after it counts to the end.
        function test_resetDays_data() {
            const d = 86400000
            return [
                { tag: "1 ms ahead", offset: 1, expires: 0, days: 1 },
                { tag: "exactly two days", offset: 2 * d, expires: 0, days: 2 },
                { tag: "two days and 1 ms", offset: 2 * d + 1, expires: 0, days: 3 },
                { tag: "just passed", offset: -1, expires: 0, days: 0 },
                { tag: "long passed", offset: -30 * d, expires: 0, days: 0 },
                { tag: "monthly reset, plan ends tomorrow", offset: 30 * d, expires: d - 60000,
                  days: 1 },
                { tag: "plan ends the day of the reset", offset: 5 * d, expires: 5 * d - 1,
                  days: 5 },
                { tag: "plan ends after the reset", offset: 2 * d, expires: 40 * d, days: 2 },
                { tag: "plan already ended", offset: 30 * d, expires: -d, days: 0 },
                { tag: "no reset date, plan ends", offset: null, expires: d, days: -1 }
            ]
        }

        function test_resetDays(data) {
            const now = 1760000000000
            const card = createCard({ subscriptionData: record({
                reset_time: data.offset === null ? 0 : now + data.offset,
                expire_time: data.expires === 0 ? 0 : now + data.expires
            }) })
            compare(card.resetDaysRemaining(now), data.days)
        }

        function test_resetDaysFromTheClock() {
            const card = createCard({ subscriptionData: record({ reset_time: 0 }) })
            compare(card.resetDays, -1)
            verify(!child(card, "resetDaysText").visible)

            const running = Date.now() + 60 * day
            card.subscriptionData = record({ reset_time: Date.now() + 5 * day - 60000,
                                             expire_time: running })
            compare(card.resetDays, 5)
            compare(child(card, "resetDaysText").text, "Days until reset 5d")
            verify(child(card, "resetDaysText").visible)

            // A passed reset still shows, with 0.
            card.subscriptionData = record({ reset_time: Date.now() - day, expire_time: running })
            compare(card.resetDays, 0)
            compare(child(card, "resetDaysText").text, "Days until reset 0d")
            verify(child(card, "resetDaysText").visible)

            // The free plan of a day with the panel's monthly reset: what the user really gets.
            card.subscriptionData = record({ tier: "free", traffic: 1024 * 1024 * 1024,
                                             download: 0, upload: 0,
                                             reset_time: Date.now() + 30 * day,
                                             expire_time: Date.now() + day - 60000 })
            compare(child(card, "resetDaysText").text, "Days until reset 1d")
            compare(child(card, "trafficUsageValue").text, "0 GB / 1.0 GB")
        }

        function test_emptyRecord() {
            for (const data of [({}), null, undefined]) {
                const card = createCard({ subscriptionData: data, isLoggedIn: true })
                verify(!card.hasPlan)
                compare(card.tierKey, "")
                compare(card.planLabel, "No Plan")
                compare(card.planEmoji, "")
                sameColor(card.planColor, Theme.accentColor, "no-plan colour")
                const label = child(card, "subscriptionPlanBadgeLabel")
                compare(label.text, "No Plan")
                sameColor(label.color, Theme.accentColor, "badge label")
                verify(!child(card, "subscriptionPlanBadgeEmoji").visible)
                verify(!child(card, "subscriptionPlanBadgeFallbackIcon").visible)
                compare(child(card, "subscriptionExpiryText").text, "Expires \u2014")
                verify(child(card, "trafficUsageLabel").visible)
                compare(child(card, "trafficUsageLabel").text, "Data used")
                compare(child(card, "trafficUsageValue").text, "\u2014 / \u2014")
                verify(!child(card, "trafficRowSpacer").visible)
                verify(child(card, "trafficTrack").visible)
                verify(!child(card, "trafficUsageFill").visible)
                compare(child(card, "trafficRemainingText").text, "\u2014 remaining")
                verify(!child(card, "resetDaysText").visible)
                verify(!child(card, "resetTrafficButton").visible)
                compare(card.trafficRemainingPercent, 100)
                compare(card.resetDays, -1)
                compare(card.expiryDateTime, "")
            }
        }

        // Which parts show, by record and by the hosts' switches.
        function test_visibility_data() {
            const future = Date.now() + 3 * day
            const unlimited = { traffic: 0, download: 5, upload: 5 }
            function rec(extra, more) {
                const r = record(extra)
                for (const key in (more || {}))
                    r[key] = more[key]
                return r
            }
            const connectPage = { showResetActionWithoutTraffic: false,
                                  showResetScheduleWithoutTraffic: true }
            const sideMenu = { showResetActionWithoutTraffic: true,
                               showResetScheduleWithoutTraffic: false }
            return [
                { tag: "limited, signed in, resettable", flags: connectPage, loggedIn: true,
                  data: rec({ can_reset_traffic: true, reset_time: future }),
                  shown: ["trafficRow", "trafficUsageLabel", "trafficUsageValue",
                          "resetTrafficButton", "trafficTrack", "trafficFooter",
                          "trafficRemainingText", "resetDaysText"] },
                { tag: "limited, signed out, resettable", flags: connectPage, loggedIn: false,
                  data: rec({ can_reset_traffic: true }),
                  shown: ["trafficRow", "trafficUsageLabel", "trafficUsageValue",
                          "trafficTrack", "trafficFooter", "trafficRemainingText"] },
                { tag: "reset flag not exactly true", flags: connectPage, loggedIn: true,
                  data: rec({ can_reset_traffic: "true" }),
                  shown: ["trafficRow", "trafficUsageLabel", "trafficUsageValue",
                          "trafficTrack", "trafficFooter", "trafficRemainingText"] },
                { tag: "no tier yet resettable", flags: connectPage, loggedIn: true,
                  data: { can_reset_traffic: true },
                  shown: ["trafficRow", "trafficUsageLabel", "trafficUsageValue",
                          "resetTrafficButton", "trafficTrack", "trafficFooter",
                          "trafficRemainingText"] },
                { tag: "unlimited with reset date, connect page", flags: connectPage,
                  loggedIn: true, data: rec(unlimited, { can_reset_traffic: true,
                                                         reset_time: future }),
                  shown: ["trafficFooter", "resetDaysText"] },
                { tag: "unlimited without reset date, connect page", flags: connectPage,
                  loggedIn: true, data: rec(unlimited, { can_reset_traffic: true }),
                  shown: [] },
                { tag: "unlimited resettable, side menu", flags: sideMenu, loggedIn: true,
                  data: rec(unlimited, { can_reset_traffic: true, reset_time: future }),
                  shown: ["trafficRow", "trafficRowSpacer", "resetTrafficButton"] },
                { tag: "unlimited not resettable, side menu", flags: sideMenu, loggedIn: true,
                  data: rec(unlimited, { reset_time: future }),
                  shown: [] },
                { tag: "limited, side menu", flags: sideMenu, loggedIn: true,
                  data: rec({ reset_time: future }),
                  shown: ["trafficRow", "trafficUsageLabel", "trafficUsageValue",
                          "trafficTrack", "trafficFooter", "trafficRemainingText",
                          "resetDaysText"] }
            ]
        }

        function test_visibility(data) {
            const props = { subscriptionData: data.data, isLoggedIn: data.loggedIn }
            for (const key in data.flags)
                props[key] = data.flags[key]
            const card = createCard(props)
            const names = ["trafficRow", "trafficUsageLabel", "trafficUsageValue",
                           "trafficRowSpacer", "resetTrafficButton", "trafficTrack",
                           "trafficUsageFill", "trafficFooter", "trafficRemainingText",
                           "resetDaysText"]
            for (const name of names) {
                const expected = data.shown.indexOf(name) >= 0
                        || (name === "trafficUsageFill" && data.shown.indexOf("trafficTrack") >= 0
                            && card.trafficUsageRatio > 0)
                compare(child(card, name).visible, expected, name)
            }
            verify(child(card, "summaryHeader").visible)
            settle(card)
            // Lone elements keep to the right edge of their row.
            for (const [rowName, itemName] of [["trafficRow", "resetTrafficButton"],
                                               ["trafficFooter", "resetDaysText"]]) {
                const row = child(card, rowName)
                const item = child(card, itemName)
                // Within a pixel: the layout rounds the fractional text widths.
                if (row.visible && item.visible)
                    fuzzyCompare(item.x + item.width, row.width, 1)
            }
            // With only the header left, the card is the header and its margins.
            if (data.shown.length === 0)
                compare(card.implicitHeight, child(card, "summaryHeader").implicitHeight + 28)
        }

        function test_resetButton() {
            const card = createCard({ isLoggedIn: true,
                                      subscriptionData: record({ can_reset_traffic: true }) })
            const button = child(card, "resetTrafficButton")
            const label = child(card, "resetTrafficLabel")
            verify(card.canResetTraffic)
            compare(label.text, "Reset Traffic")
            settle(card)
            compare(button.width, Math.max(78, label.implicitWidth + 46))
            verify(!label.truncated)
            compare(button.height, 38)

            const fill = child(card, "resetTrafficFill")
            compare(fill.opacity, 0)
            mouseMove(button, button.width / 2, button.height / 2)
            tryCompare(fill, "opacity", 0.62)

            mouseClick(button)
            compare(resetSpy.count, 1)
            compare(emptySpy.count, 0)

            card.isLoggedIn = false
            verify(!card.canResetTraffic)
            verify(!button.visible)
            mouseClick(card, card.width - 40, card.height / 2)
            compare(resetSpy.count, 1, "a hidden reset button emitted")
        }

        function test_emptyCardAction() {
            const card = createCard({ subscriptionData: ({}), emptyActionEnabled: true })
            const hover = child(card, "emptyCardHover")
            const tap = child(card, "emptyCardTap")
            verify(hover.enabled && tap.enabled)
            compare(hover.cursorShape, Qt.PointingHandCursor)
            sameColor(card.color, Theme.hoverBackgroundColor, "resting card")
            mouseMove(card, 30, 30)
            tryVerify(function () { return Qt.colorEqual(card.color, Theme.activeBackgroundColor) },
                      1000, "hovered card")

            mouseClick(card, 30, 30)
            compare(emptySpy.count, 1)

            // Released outside the card: no tap.
            mousePress(card, 30, 30)
            mouseMove(card, card.width + 10, 30)
            mouseRelease(card, card.width + 10, 30)
            compare(emptySpy.count, 1, "a release outside the card tapped")
            mouseMove(stage, 5, root.height - 5)
            tryVerify(function () { return Qt.colorEqual(card.color, Theme.hoverBackgroundColor) },
                      1000, "card after the pointer left")

            // With a plan the card is no button.
            card.subscriptionData = record()
            verify(!hover.enabled && !tap.enabled)
            mouseClick(card, 30, 30)
            compare(emptySpy.count, 1, "a card with a plan emitted")
        }

        function test_emptyCardActionOff() {
            const card = createCard({ subscriptionData: ({}) })
            verify(!child(card, "emptyCardHover").enabled)
            verify(!child(card, "emptyCardTap").enabled)
            mouseMove(card, 30, 30)
            mouseClick(card, 30, 30)
            compare(emptySpy.count, 0)
            sameColor(card.color, Theme.hoverBackgroundColor, "card without the action")
        }

        function test_badge_data() {
            return [
                { tag: "free without emoji", tier: "free", answer: {}, label: "Free",
                  emoji: false, crown: false },
                { tag: "trial without emoji", tier: "vip_trial", answer: {}, label: "VIP Trial",
                  emoji: false, crown: true },
                { tag: "vip with label", tier: "vip", answer: { label: "Gold" }, label: "Gold",
                  emoji: false, crown: true },
                { tag: "emoji wins over the crown", tier: "vip",
                  answer: { label: "Gold", emoji: "\u2b50" }, label: "Gold", emoji: true,
                  crown: false },
                { tag: "free with emoji", tier: "free", answer: { emoji: "\u2b50" }, label: "Free",
                  emoji: true, crown: false },
                { tag: "unknown tier shows its key", tier: "svip", answer: {},
                  label: "subscription_tier_svip", emoji: false, crown: true },
                { tag: "markup stays text", tier: "vip", answer: { label: "<b>Gold</b>" },
                  label: "<b>Gold</b>", emoji: false, crown: true }
            ]
        }

        function test_badge(data) {
            presentation.answers = { en: data.answer }
            const card = createCard({ subscriptionData: record({ tier: data.tier }) })
            const label = child(card, "subscriptionPlanBadgeLabel")
            compare(card.planLabel, data.label)
            compare(label.text, data.label)
            compare(label.textFormat, Text.PlainText)
            compare(child(card, "subscriptionPlanBadgeEmoji").visible, data.emoji)
            compare(child(card, "subscriptionPlanBadgeFallbackIcon").visible, data.crown)
            if (data.emoji)
                compare(child(card, "subscriptionPlanBadgeEmoji").text, data.answer.emoji)
            sameColor(child(card, "subscriptionPlanBadgeFallbackIcon").tint, card.planColor,
                      "crown tint")
        }

        function test_presentationLookup() {
            presentation.answers = {
                en: { label: "Gold", color: { light: "#112233", dark: "#445566" } },
                zh: { label: "\u9ec4\u91d1" }
            }
            const card = createCard({ subscriptionData: record() })
            compare(presentation.ensureCount, 1)
            compare(presentation.calls[presentation.calls.length - 1], ["Gold", "3", "vip", "en"])
            sameColor(card.planColor, "#112233", "light plan colour")
            Theme.darkMode = true
            sameColor(card.planColor, "#445566", "dark plan colour")
            sameColor(child(card, "subscriptionPlanBadgeLabel").color, "#445566", "badge label")

            Translations.currentLanguage = "zh"
            compare(card.planLabel, "\u9ec4\u91d1")
            compare(presentation.calls[presentation.calls.length - 1][3], "zh")
            // No colour in that answer: the accent.
            sameColor(card.planColor, Theme.accentColor, "fallback colour")
            Translations.currentLanguage = "en"

            // A new document is seen through the revision only.
            presentation.answers.en = { label: "Platinum" }
            compare(card.planLabel, "Gold")
            presentation.revision += 1
            compare(card.planLabel, "Platinum")

            // The catalogue id falls back to the plan id, then to nothing.
            card.subscriptionData = record({ subscribe_id_string: "", subscribe_id: 42 })
            compare(presentation.calls[presentation.calls.length - 1][1], "42")
            card.subscriptionData = record({ subscribe_id_string: "", subscribe_id: 0 })
            compare(presentation.calls[presentation.calls.length - 1][1], "")
            card.subscriptionData = ({})
            compare(presentation.calls[presentation.calls.length - 1], ["", "", "", "en"])
            compare(card.planLabel, "No Plan")
        }

        function test_withoutPresentationService() {
            // The published service is asked to load once; its fake finds no presentation.
            const before = subscriptionPresentation.callCount("ensureLoaded")
            const published = createTemporaryObject(cardComponent, stage,
                                                    { subscriptionData: record() })
            compare(subscriptionPresentation.callCount("ensureLoaded"), before + 1)
            compare(published.planLabel, "VIP")
            sameColor(published.planColor, Theme.accentColor, "published service")

            const bare = createCard({ presentationService: null, subscriptionData: record() })
            compare(bare.planPresentation, ({}))
            compare(bare.planLabel, "VIP")
            sameColor(bare.planColor, Theme.accentColor, "no service")
        }

        // The badge shows its mark and whole label, and the footer's two texts keep apart,
        // however the card got its record: shown from the start, or filled and resized while out
        // of sight (the side menu's card is made before the menu first opens).
        function test_geometryAfterChangesOutOfSight_data() {
            return [{ tag: "shown from the start", hidden: false },
                    { tag: "filled while hidden", hidden: true }]
        }

        function test_geometryAfterChangesOutOfSight(data) {
            presentation.answers = { en: { label: "VIP", emoji: "\u2b50" } }
            const card = createCard({ visible: !data.hidden, width: 300 })
            card.subscriptionData = record({ traffic: 1000, download: 50, upload: 50,
                                             reset_time: Date.now() + 29.5 * day,
                                             expire_time: Date.now() + 60 * day })
            card.width = 360
            card.visible = true
            waitForRendering(card)
            const badge = child(card, "subscriptionPlanBadge")
            const label = child(card, "subscriptionPlanBadgeLabel")
            const emoji = child(card, "subscriptionPlanBadgeEmoji")
            compare(label.text, "VIP")
            verify(emoji.visible)
            verify(!label.truncated, "the label is elided in a badge of " + badge.width)
            compare(badge.width, badge.implicitWidth)
            verify(label.x >= emoji.x + emoji.width, "the label lies under the emoji")
            verify(label.x + label.width <= badge.width)
            const remaining = child(card, "trafficRemainingText")
            const days = child(card, "resetDaysText")
            compare(remaining.text, "90% remaining")
            compare(days.text, "Days until reset 30d")
            verify(!remaining.truncated && !days.truncated)
            verify(remaining.x + remaining.width <= days.x,
                   "the footer's texts overlap: " + remaining.x + "+" + remaining.width + " > "
                   + days.x)
            const footer = child(card, "trafficFooter")
            fuzzyCompare(days.x + days.width, footer.width, 0.5)
        }

        function test_longLabelElides() {
            presentation.answers = { en: { label: "A plan name far too long to fit in any badge" } }
            const card = createCard({ subscriptionData: record() })
            settle(card)
            const badge = child(card, "subscriptionPlanBadge")
            const column = child(card, "summaryHeader")
            fuzzyCompare(badge.width, (column.width - 12) * 0.55, 0.5)
            verify(child(card, "subscriptionPlanBadgeLabel").truncated)
            const expiry = child(card, "subscriptionExpiryText")
            fuzzyCompare(expiry.x + expiry.width, column.width, 0.5)
            verify(!expiry.truncated, "the expiry is cut beside a long badge")
        }

        // At the smallest window (the connect page's card and the side menu's) the expiry
        // keeps its time zone in every language: it takes a second line instead.
        function test_expiryKeepsItsZone_data() {
            const rows = []
            for (const language of ["en", "zh", "zh-Hant"]) {
                for (const width of [300, 320])
                    rows.push({ tag: language + ", " + width, language: language, width: width })
            }
            return rows
        }

        function test_expiryKeepsItsZone(data) {
            Translations.currentLanguage = data.language
            presentation.answers = {}
            presentation.answers[data.language] = { label: "VIP", emoji: "⭐" }
            const card = createCard({ width: data.width, subscriptionData: record() })
            settle(card)
            const expiry = child(card, "subscriptionExpiryText")
            verify(expiry.text.endsWith("UTC+8"), expiry.text)
            verify(!expiry.truncated, "the time zone is cut: " + expiry.width + " wide")
            const header = child(card, "summaryHeader")
            verify(header.height >= expiry.contentHeight - 0.5, "the header hides a line")
        }

        function test_themeColours() {
            const card = createCard({ subscriptionData: record({ download: 3000, upload: 0 }) })
            const track = child(card, "trafficTrack")
            const fill = child(card, "trafficUsageFill")
            sameColor(track.color, "#c9d8e8", "light track")
            sameColor(fill.color, "#d97757", "fill at 0.75")
            card.subscriptionData = record({ download: 100, upload: 0 })
            // The fill eases into its new band.
            verify(!Qt.colorEqual(fill.color, Theme.accentColor), "the fill colour jumped")
            tryVerify(function () { return Qt.colorEqual(fill.color, Theme.accentColor) })
            Theme.darkMode = true
            sameColor(track.color, Theme.activeBackgroundColor, "dark track")
            tryVerify(function () { return Qt.colorEqual(fill.color, "#7cb6ff") }, 5000,
                      "dark accent fill")
            tryVerify(function () { return Qt.colorEqual(card.color, "#202833") }, 5000,
                      "dark card")
        }

        // Pictures for the test output: the states side by side, in both themes.
        function test_screenshots() {
            const gb = 1073741824
            presentation.answers = {
                "en:Gold": { label: "Gold", emoji: "\u2b50",
                             color: { light: "#B7791F", dark: "#F6C453" } },
                "en:Starter": { label: "Starter", color: { light: "#6B46C1", dark: "#B794F4" } }
            }
            // Keep the pointer off the cards: the empty one would show its hover colour.
            mouseMove(root, root.width - 2, root.height - 2)
            const board = createTemporaryObject(boardComponent, stage)
            const specs = [
                { subscriptionData: ({}), emptyActionEnabled: true, isLoggedIn: true,
                  height: 140 },
                { subscriptionData: record({ traffic: 200 * gb, download: 120 * gb,
                                             upload: 31 * gb, can_reset_traffic: true,
                                             reset_time: Date.now() + 12 * day }),
                  isLoggedIn: true },
                { subscriptionData: record({ name: "Starter", tier: "vip_trial",
                                             subscribe_id_string: "9", traffic: 50 * gb,
                                             download: 49 * gb, upload: gb / 2,
                                             expire_time: 0 }), isLoggedIn: true },
                { subscriptionData: record({ name: "Free", tier: "free", subscribe_id_string: "1",
                                             traffic: 0, reset_time: Date.now() + 3 * day }),
                  isLoggedIn: true },
                { subscriptionData: record({ name: "Free", tier: "free", subscribe_id_string: "1",
                                             traffic: 0, can_reset_traffic: true }),
                  isLoggedIn: true, showResetActionWithoutTraffic: true,
                  showResetScheduleWithoutTraffic: false }
            ]
            const cards = []
            for (const spec of specs) {
                spec.presentationService = presentation
                spec.x = 0
                const card = cardComponent.createObject(board.column, spec)
                verify(card)
                cards.push(card)
            }
            for (const dark of [false, true]) {
                Theme.darkMode = dark
                // The theme change eases the colours; take the picture once they have arrived.
                tryVerify(function () {
                    return cards.every(function (card) {
                        return Qt.colorEqual(card.color, Theme.hoverBackgroundColor)
                                && Qt.colorEqual(findChild(card, "trafficUsageFill").color,
                                                 card.trafficProgressColor())
                    })
                }, 2000, "colours settled")
                settle(board)
                const path = testHarness.screenshotPath(
                           "subscription-summary-card-" + (dark ? "dark" : "light") + ".png")
                grabImage(board).save(path)
                verify(testHarness.fileExists(path))
            }
        }

        Component {
            id: boardComponent
            Rectangle {
                property alias column: boardColumn
                width: 400
                height: boardColumn.implicitHeight + 40
                color: Theme.contentBackgroundColor
                Column {
                    id: boardColumn
                    x: 20
                    y: 20
                    spacing: 14
                }
            }
        }
    }
}
