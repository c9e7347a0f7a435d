import QtQuick
import QtTest
import appclient

// Pull to refresh: the trigger distance, arming over a real drag, what a release emits, the
// indicator's geometry and the drawn arc.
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
        name: "PullToRefresh"
        when: windowShown

        Component {
            id: pageComponent
            Rectangle {
                property alias flick: flick
                property alias pull: pull
                width: 400
                height: 900
                color: "#ffffff"
                Flickable {
                    id: flick
                    anchors.fill: parent
                    contentHeight: 2000
                    Rectangle { width: 400; height: 2000; color: "#f4f4f4" }
                }
                PullToRefresh {
                    id: pull
                    targetFlickable: flick
                }
            }
        }

        SignalSpy {
            id: refreshSpy
            signalName: "refreshRequested"
        }

        function createPage(props) {
            const page = createTemporaryObject(pageComponent, stage, props || {})
            verify(page)
            refreshSpy.target = page.pull
            refreshSpy.clear()
            return page
        }

        // Moves the pressed pointer in small steps until `done` holds for the pull.
        function dragUntil(page, state, step, done) {
            for (let i = 0; i < 400 && !done(page.pull.pullDistance); ++i) {
                state.y += step
                mouseMove(page, 200, state.y, 5, Qt.LeftButton)
            }
            verify(done(page.pull.pullDistance), "pull stuck at " + page.pull.pullDistance)
        }

        function startDrag(page) {
            const state = { y: 100 }
            mousePress(page, 200, state.y)
            return state
        }

        function test_triggerDistance() {
            const page = createPage()
            compare(page.pull.triggerDistance, 150)
            page.height = 300
            compare(page.pull.triggerDistance, 72)
            tryCompare(page.flick, "boundsBehavior", Flickable.DragOverBounds)
        }

        function test_armedDragEasedBackEmitsOnce() {
            const page = createPage()
            const state = startDrag(page)
            dragUntil(page, state, 4, function (pull) { return pull >= 160 })
            verify(page.flick.dragging)
            verify(page.pull.triggerArmed)
            dragUntil(page, state, -4, function (pull) { return pull <= 80 })
            verify(page.pull.pulledDuringDrag && page.pull.triggerArmed)
            mouseRelease(page, 200, state.y)
            compare(refreshSpy.count, 1)
            verify(!page.pull.triggerArmed && !page.pull.pulledDuringDrag)
            tryCompare(page.flick, "contentY", 0)
            compare(refreshSpy.count, 1)
        }

        function test_pushedBackToRestEmitsNothing() {
            const page = createPage()
            const state = startDrag(page)
            dragUntil(page, state, 4, function (pull) { return pull >= 160 })
            dragUntil(page, state, -4, function (pull) { return pull <= 0 })
            state.y -= 8
            mouseMove(page, 200, state.y, 5, Qt.LeftButton)
            verify(!page.pull.pulledDuringDrag)
            mouseRelease(page, 200, state.y)
            compare(refreshSpy.count, 0)
        }

        function test_releaseWhileRefreshingOrDisabled_data() {
            return [
                { tag: "refreshing", refreshing: true, enabled: true },
                { tag: "disabled", refreshing: false, enabled: false }
            ]
        }

        function test_releaseWhileRefreshingOrDisabled(data) {
            const page = createPage()
            page.pull.refreshing = data.refreshing
            page.pull.enabled = data.enabled
            const state = startDrag(page)
            dragUntil(page, state, 4, function (pull) { return pull >= 160 })
            verify(!page.pull.visible)
            mouseRelease(page, 200, state.y)
            compare(refreshSpy.count, 0)
        }

        function test_indicatorAtASmallPull() {
            const page = createPage()
            const indicator = findChild(page.pull, "indicator")
            page.flick.contentY = -2
            verify(!page.pull.visible, "shown at a 2 px pull")
            page.flick.contentY = -3
            verify(page.pull.visible)
            fuzzyCompare(page.pull.progress, 0.02, 1e-9)
            tryVerify(function () { return Math.abs(indicator.y - 10.56) < 1e-6 })
            tryVerify(function () { return Math.abs(indicator.opacity - 0.461) < 1e-6 })
            tryVerify(function () { return Math.abs(indicator.scale - 0.902) < 1e-6 })
            fuzzyCompare(findChild(page.pull, "progressArc").sweep / (2 * Math.PI) * 360, 27.072, 0.001)
            compare(indicator.x, (400 - 44) / 2)
            page.flick.contentY = 0
        }

        function test_noTarget() {
            const page = createPage()
            page.pull.targetFlickable = null
            compare([page.pull.progress, page.pull.pullDistance, page.pull.visible], [0, 0, false])
        }

        function test_arcDrawnAtFullProgress() {
            const page = createPage()
            const indicator = findChild(page.pull, "indicator")
            page.flick.contentY = -200
            compare(page.pull.progress, 1)
            tryVerify(function () {
                return Math.abs(indicator.y - 38) < 1e-6 && indicator.opacity === 1
                       && indicator.scale === 1
            }, 1000)
            const image = grabImage(page)
            const origin = indicator.mapToItem(page, 0, 0)
            // Three o'clock on the 11 px radius lies on the progress arc; the centre is the face.
            const onArc = image.pixel(Math.round(origin.x + 33), Math.round(origin.y + 22))
            const centre = image.pixel(Math.round(origin.x + 22), Math.round(origin.y + 22))
            verify(onArc.b > 0.6 && onArc.r < 0.35, "arc pixel " + onArc)
            verify(Qt.colorEqual(centre, Theme.elevatedSurfaceColor), "face pixel " + centre)
            page.flick.contentY = 0
        }
    }
}
