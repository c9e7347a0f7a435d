import QtQuick
import QtTest
import appclient

// The hero's backdrop moves only while it can be seen: its values stand still while the page is
// hidden, covered by the menu or the window is minimised or hidden, and when it is seen again
// they take up the wave (1 - cos(pi * t / D)) / 2 at the time since the backdrop was made.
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

            // Taken in the same turn as the backdrop's own handler, after it.
            let resumed = null
            decoration.runningChanged.connect(function () {
                if (decoration.running && resumed === null)
                    resumed = { t: Date.now() - decoration.createdAtMs, values: values(decoration) }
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
            const expected = [wave(resumed.t, 2200), wave(resumed.t, 2800), wave(resumed.t, 1800)]
            for (let i = 0; i < 3; ++i)
                fuzzyCompare(resumed.values[i], expected[i], 0.005)
            verify(resumed.values.some(function (v, i) { return Math.abs(v - frozen[i]) > 0.01 }),
                   "unseen long enough for the wave to move on")
            tryVerify(function () { return values(decoration)[2] !== resumed.values[2] }, 5000,
                      "moves again")
        }
    }
}
