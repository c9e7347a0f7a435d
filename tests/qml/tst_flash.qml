import QtQuick
import QtTest
import appclient

// The flash banner: size, colours by outcome and theme, its timing, and that it takes no input.
Item {
    id: root
    width: 700
    height: 400

    // TestCase itself is never visible: the items under test live on this stage.
    Item {
        id: stage
        anchors.fill: parent
    }

    TestCase {
        id: testCase
        name: "FlashMessage"
        when: windowShown

        Component {
            id: pageComponent
            Rectangle {
                property alias flash: flash
                property alias area: area
                width: 400
                height: 300
                color: "#ffffff"
                MouseArea {
                    id: area
                    anchors.fill: parent
                }
                FlashMessage {
                    id: flash
                    anchors.horizontalCenter: parent.horizontalCenter
                    z: 80
                }
            }
        }

        function cleanup() {
            Theme.darkMode = false
        }

        function createPage(width) {
            const page = createTemporaryObject(pageComponent, stage, { width: width || 400 })
            verify(page)
            return page
        }

        function test_widthFollowsTheParent() {
            const page = createPage(400)
            compare(page.flash.width, 368)
            compare(page.flash.x, 16)
            page.width = 700
            compare(page.flash.width, 440)
        }

        function test_titleOnlyCardAndTexts() {
            const page = createPage(400)
            page.flash.showError("Saved", null)
            tryCompare(page.flash, "opacity", 1)
            compare([page.flash.success, page.flash.title, page.flash.message], [false, "Saved", ""])
            verify(!findChild(page.flash, "flashText").visible)
            compare(findChild(page.flash, "flashCard").height, 47)
            compare(findChild(page.flash, "flashTitle").textFormat, Text.PlainText)
            compare(findChild(page.flash, "flashText").textFormat, Text.PlainText)
            page.flash.showSuccess("A", "x ".repeat(400))
            const body = findChild(page.flash, "flashText")
            verify(body.visible)
            tryVerify(function () { return body.truncated }, 5000, "a long message is not cut")
            compare(body.lineCount, 3)
        }

        // A reference animation started in the same frame measures time on the animation clock,
        // which also drives the banner's timer; the wall clock of a loaded display runs apart.
        QtObject { id: clock; property real ms: 0 }
        NumberAnimation { id: clockAnim; target: clock; property: "ms"; from: 0; to: 6000; duration: 6000 }

        function test_timingOfASecondCall() {
            const page = createPage(400)
            const flash = page.flash
            compare(findChild(flash, "hideTimer").interval, 2800)
            flash.showError("Failed", "First")
            clockAnim.restart()
            tryCompare(flash, "y", 16)
            verify(flash.visible)
            tryVerify(function () { return clock.ms >= 2000 }, 10000)
            // A stalled machine may run past the delay in one step: nothing to judge then.
            if (clock.ms < 2800)
                verify(flash.active, "gone before the second call")
            flash.showSuccess("Done", "Second")
            clockAnim.restart()
            compare(flash.success, true)
            compare(flash.y, 16, "the second call slid the card")
            // The longest step of the clock widens the window: the card and the clock move in
            // the same steps, and a stalled machine makes one of them long.
            let step = 0
            let last = 0
            const onClock = function () { step = Math.max(step, clock.ms - last); last = clock.ms }
            let hiddenAt = -1
            const hidden = function () { if (!flash.active && hiddenAt < 0) hiddenAt = clock.ms }
            clock.msChanged.connect(onClock)
            flash.activeChanged.connect(hidden)
            tryCompare(flash, "active", false, 10000)
            flash.activeChanged.disconnect(hidden)
            clock.msChanged.disconnect(onClock)
            verify(hiddenAt >= 2750 - step && hiddenAt < 2950 + step,
                   "hidden " + hiddenAt + " ms after the second call (longest step " + step + ")")
            tryCompare(flash, "visible", false)
            verify(flash.y < 0)
        }

        function test_callWhileFadingReturnsTheCard() {
            const page = createPage(400)
            const flash = page.flash
            flash.showSuccess("One", "")
            tryCompare(flash, "y", 16)
            flash.active = false
            tryVerify(function () { return flash.y < 16 && flash.opacity < 1 })
            flash.showSuccess("Two", "")
            tryCompare(flash, "y", 16)
            tryCompare(flash, "opacity", 1)
        }

        function test_clicksReachThePageUnderneath() {
            const page = createPage(400)
            let clicks = 0
            page.area.clicked.connect(function () { clicks += 1 })
            page.flash.showError("Over the page", "")
            tryCompare(page.flash, "y", 16)
            mouseClick(page, page.width / 2, 16 + page.flash.height / 2)
            compare(clicks, 1)
        }


        function expectFill(page, flash, expected) {
            let seen = ""
            tryVerify(function () {
                const image = grabImage(page)
                const pixel = image.pixel(flash.x + flash.width - 8, flash.y + flash.height / 2)
                seen = String(pixel)
                return Qt.colorEqual(pixel, expected)
            }, 2000, "card fill")
        }

        function test_coloursByOutcomeAndTheme() {
            const page = createPage(400)
            const flash = page.flash
            const card = findChild(flash, "flashCard")
            const badge = findChild(flash, "flashBadge")
            flash.showError("Failed", "")
            tryCompare(flash, "opacity", 1)
            compare(card.color, "#fdecec")
            compare(card.border.color, "#f1b8b8")
            compare(badge.color, Theme.dangerColor)
            // Inside the card, right of the texts.
            expectFill(page, flash, "#fdecec")
            Theme.darkMode = true
            compare(card.color, "#351b1f")
            compare(card.border.color, "#7a3a43")
            compare(badge.color, Theme.dangerColor)
            flash.showSuccess("Done", "")
            compare(card.color, "#15301f")
            compare(badge.color, Theme.successColor)
            expectFill(page, flash, "#15301f")
        }
    }
}
