import QtQuick
import QtTest
import appclient
import "qrc:/qt/qml/appclient/qml/connect/heroMotion.js" as Motion

// The hero's backdrop follows the wave (1 - cos(pi * t / D)) / 2 of the time since it was made
// in whole pixels: every frame shows each shape within a pixel of its wave, and the backdrop asks
// for a frame only when a shape moves by a pixel. It moves only while it can be seen: its values
// stand still while the page is hidden, covered by the menu or the window is minimised or hidden,
// and when it is seen again they take up the wave at the time since the backdrop was made.
Item {
    id: root
    width: 420
    height: 860

    Item {
        id: stage
        anchors.fill: parent
    }

    TestCase {
        name: "HeroMotion"
        when: windowShown

        Component {
            id: pageComponent
            SubscriptionsPage {
                width: 400
                height: 840
                active: true
            }
        }

        // A reference animation: time as the animations see it.
        QtObject { id: clock; property real ms: 0 }
        NumberAnimation { id: clockAnim; target: clock; property: "ms"; from: 0; to: 5000; duration: 5000 }

        function init() {
            auth.resetFake()
            auth.isInitializing = false
            service.isConnected = false
            service.isConnecting = false
            service.isDisconnecting = false
            service.connectionTransitionActive = false
            subscribeHandler.isLoading = false
            subscribeHandler.subscriptions = []
        }

        function wave(t, halfCycleMs) {
            return (1 - Math.cos(Math.PI * t / halfCycleMs)) / 2
        }

        function values(decoration) {
            return [decoration.driftA, decoration.driftB, decoration.breathe]
        }

        function test_standsStillUnseenAndResumesOnTheWave_data() {
            const win = function () { return root.Window.window }
            return [
                { tag: "plan card, page hidden", signedIn: true,
                  hide: function (page) { page.visible = false },
                  show: function (page) { page.visible = true } },
                { tag: "plan card, menu over the page", signedIn: true,
                  hide: function (page) { page.active = false },
                  show: function (page) { page.active = true } },
                { tag: "plan card, window minimised", signedIn: true,
                  hide: function () { win().showMinimized() },
                  show: function () { win().showNormal() } },
                { tag: "plan card, window hidden", signedIn: true,
                  hide: function () { win().hide() },
                  show: function () { win().show() } },
                { tag: "empty state, menu over the page", signedIn: false,
                  hide: function (page) { page.active = false },
                  show: function (page) { page.active = true } }
            ]
        }

        function test_standsStillUnseenAndResumesOnTheWave(data) {
            auth.isLoggedIn = data.signedIn
            subscribeHandler.hasFetchedNodes = data.signedIn
            if (data.signedIn)
                subscribeHandler.subscriptions = [{ "id": 1, "id_string": "1", "name": "Plan 1",
                                                    "tier": "vip", "has_remaining_traffic": true,
                                                    "url": "https://198.51.100.7/api/subscribe?token=t1" }]
            const page = createTemporaryObject(pageComponent, stage)
            const decoration = findChild(page, data.signedIn ? "heroDecoration"
                                                             : "emptyHeroDecoration")
            verify(decoration)
            tryVerify(function () { return decoration.running })
            const start = values(decoration)
            tryVerify(function () { return values(decoration)[2] !== start[2] }, 5000,
                      "moves while seen")

            // Taken in the same turn as the backdrop's own handler, after it: the time the motion
            // took up, which must be the time since the backdrop was made (a busy machine may
            // pass a few milliseconds between the two handlers).
            let resumed = null
            decoration.runningChanged.connect(function () {
                if (decoration.running && resumed === null)
                    resumed = { t: decoration.elapsedMs, values: values(decoration),
                                lag: Date.now() - decoration.createdAtMs - decoration.elapsedMs }
            })

            data.hide(page)
            tryVerify(function () { return !decoration.running })
            const frozen = values(decoration)
            clockAnim.restart()
            tryVerify(function () { return clock.ms >= 900 }, 5000)
            clockAnim.stop()
            compare(values(decoration), frozen, "stands still while unseen")

            data.show(page)
            tryVerify(function () { return resumed !== null }, 5000)
            verify(resumed.lag >= 0 && resumed.lag < 100, "resumed at the time now: " + resumed.lag)
            const expected = [wave(resumed.t, 2200), wave(resumed.t, 2800), wave(resumed.t, 1800)]
            for (let i = 0; i < 3; ++i)
                fuzzyCompare(resumed.values[i], expected[i], 0.005)
            verify(resumed.values.some(function (v, i) { return Math.abs(v - frozen[i]) > 0.01 }),
                   "unseen long enough for the wave to move on")
            tryVerify(function () { return values(decoration)[2] !== resumed.values[2] }, 5000,
                      "moves again")
        }

        // leaveTime against a scan of the wave in 0.25 ms steps, on each side of both turns.
        function test_leaveTimeMatchesAScanOfTheWave_data() {
            return [
                { tag: "rising from rest", coordinate: { base: 22, amplitude: 14, halfCycleMs: 2200 }, t: 0 },
                { tag: "falling amplitude", coordinate: { base: 16, amplitude: -18, halfCycleMs: 2800 }, t: 700 },
                { tag: "over the top turn", coordinate: { base: 22, amplitude: 14, halfCycleMs: 2200 }, t: 2050 },
                { tag: "over the bottom turn", coordinate: { base: 230, amplitude: 10, halfCycleMs: 1800 }, t: 3500 },
                { tag: "second cycle", coordinate: { base: 30, amplitude: 8, halfCycleMs: 2800 }, t: 6100 }
            ]
        }

        function test_leaveTimeMatchesAScanOfTheWave(data) {
            const tolerance = 0.8
            const c = data.coordinate
            for (const drawn of [Math.floor(Motion.valueAt(c, data.t)),
                                 Math.ceil(Motion.valueAt(c, data.t))]) {
                if (Math.abs(drawn - Motion.valueAt(c, data.t)) >= tolerance)
                    continue
                let scanned = data.t
                while (Math.abs(Motion.valueAt(c, scanned) - drawn) < tolerance)
                    scanned += 0.25
                fuzzyCompare(Motion.leaveTime(c, data.t, drawn, tolerance), scanned, 0.3,
                             "pixel " + drawn)
            }
        }

        function test_snapsAheadOfTheMotion() {
            const c = { base: 22, amplitude: 14, halfCycleMs: 2200 }
            // Rising at 30.4: 31 is within reach for longer than 30.
            verify(Math.abs(Motion.valueAt(c, 1241) - 30.4) < 0.01)
            compare(Motion.snapped(c, 1241, 30, 0.8), 31)
            // Near the top the top pixel is taken and kept over the turn.
            compare(Motion.snapped(c, 2050, 35, 0.8), 36)
            verify(Motion.leaveTime(c, 2050, 36, 0.8) > 2400)
            compare(Motion.snapped(c, 2300, 36, 0.8), 36)
        }

        function shapeValues(decoration) {
            const shape = function (name) { return findChild(decoration, name) }
            return [shape("heroHalo").width, shape("heroSoftBlob").x, shape("heroSoftBlob").y,
                    shape("heroShadowBlob").x, shape("heroShadowBlob").y,
                    shape("heroCoreDisc").x, shape("heroCoreDisc").y]
        }

        function waveValues(t) {
            const a = wave(t, 2200), b = wave(t, 2800), br = wave(t, 1800)
            return [230 + 10 * br, 22 + 14 * a, 34 - 8 * br, 16 - 18 * b, 20 + 10 * a,
                    32 - 10 * br, 30 + 8 * b]
        }

        function test_framesFollowTheWaveInWholePixels() {
            mouseMove(root, root.width - 1, 0)  // nothing hovered
            auth.isLoggedIn = true
            subscribeHandler.hasFetchedNodes = true
            subscribeHandler.subscriptions = [{ "id": 1, "id_string": "1", "name": "Plan 1",
                                                "tier": "vip", "has_remaining_traffic": true,
                                                "url": "https://198.51.100.7/api/subscribe?token=t1" }]
            const page = createTemporaryObject(pageComponent, stage)
            const decoration = findChild(page, "heroDecoration")
            verify(decoration)
            tryVerify(function () { return decoration.running }, 2000)
            const window = root.Window.window
            // Each frame: the time its positions were taken for, and the positions.
            let frames = []
            const record = function () {
                frames.push({ t: decoration.elapsedMs, values: shapeValues(decoration) })
            }
            // Each move, before the shapes go: the time it was due and where they stood. A timer
            // that fires late on a busy machine moves them later; it was set in time.
            const moves = []
            const recordMove = function () {
                moves.push({ due: decoration.nextMoveMs, values: shapeValues(decoration) })
            }
            const moved = function (i) {
                return frames[i].values.some(function (v, j) { return v !== frames[i - 1].values[j] })
            }
            let started = 0
            let recordedMs = 0
            window.afterAnimating.connect(record)
            try {
                // At rest once the page's own transitions are over: the last frames all moved.
                tryVerify(function () {
                    const n = frames.length
                    return n >= 4 && moved(n - 1) && moved(n - 2) && moved(n - 3)
                }, 5000, "the page comes to rest")
                frames = frames.slice(frames.length - 1)
                started = Date.now()
                decoration.elapsedMsChanged.connect(recordMove)
                // Three seconds and twelve moves at least: a busy machine fires the timer late,
                // and a late timer moves the shapes fewer times in a given time.
                tryVerify(function () {
                    return Date.now() - started >= 3000 && moves.length >= 12 && frames.length >= 12
                }, 120000, "twelve moves, each drawn")
            } finally {
                window.afterAnimating.disconnect(record)
                decoration.elapsedMsChanged.disconnect(recordMove)
                recordedMs = Date.now() - started
            }

            verify(frames.length >= 12, "moves: " + frames.length + " frames")
            verify(frames.length <= 12 * recordedMs / 1000,
                   "at most 12 frames a second: " + frames.length + " in " + recordedMs + " ms")
            const near = function (values, t, what) {
                const expected = waveValues(t)
                for (let j = 0; j < expected.length; ++j) {
                    verify(Number.isInteger(values[j]), "whole pixels")
                    verify(Math.abs(values[j] - expected[j]) < 1, what + " at " + t + " ms, coordinate "
                           + j + ": " + values[j] + " for " + expected[j])
                }
            }
            for (let i = 0; i < frames.length; ++i)
                near(frames[i].values, frames[i].t, "frame")
            verify(moves.length >= 12)
            for (let i = 0; i < moves.length; ++i)
                near(moves[i].values, moves[i].due, "before the move due")
            // The backdrop asks for a frame only by moving a shape by a pixel: each of its steps
            // moves one (a step's values are taken before it moves, so the next step's differ).
            // Whether every frame of the window moved cannot be judged: on a slow build the
            // page's own transitions may still draw after the backdrop looked at rest.
            for (let i = 0; i + 1 < moves.length; ++i)
                verify(moves[i + 1].values.some(function (v, j) { return v !== moves[i].values[j] }),
                       "the step due at " + moves[i].due + " ms moves a shape by a pixel")
        }
    }
}
