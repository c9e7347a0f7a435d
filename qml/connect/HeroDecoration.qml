import QtQuick
import appclient

// The animated backdrop behind a power button: four translucent shapes that drift and breathe.
// Each of driftA, driftB and breathe follows (1 - cos(pi * t / D)) / 2, t the time since the
// backdrop was made and D its half cycle. The motion runs only while the backdrop can be seen;
// shown again, it takes up the wave where that formula puts it now, so what a user sees is the
// same endless motion.
Item {
    id: decoration

    property color haloColor
    property real haloOpacity
    property color softColor
    property color shadowColor
    property real shadowOpacity
    property color coreColor
    property real coreOpacity
    // Set by the owner while something opaque lies over the backdrop (the side menu).
    property bool covered: false

    readonly property real createdAtMs: Date.now()
    // Time since creation as the motion shows it; moved by `clock` only while running.
    property real elapsedMs: 0
    readonly property real driftA: wave(elapsedMs, 2200)
    readonly property real driftB: wave(elapsedMs, 2800)
    readonly property real breathe: wave(elapsedMs, 1800)
    readonly property bool running: onScreen.seen && !covered

    function wave(t, halfCycleMs) {
        return (1 - Math.cos(Math.PI * t / halfCycleMs)) / 2
    }

    function followRunning() {
        if (!running) {
            clock.stop()
            return
        }
        elapsedMs = Date.now() - createdAtMs
        clock.from = elapsedMs
        clock.to = elapsedMs + clock.duration
        clock.restart()
    }

    width: 252
    height: 252

    onRunningChanged: followRunning()
    Component.onCompleted: followRunning()

    OnScreen { id: onScreen }

    // Linear, one time unit per millisecond; after an hour it is set up again from the clock.
    NumberAnimation {
        id: clock
        target: decoration
        property: "elapsedMs"
        duration: 3600000
        onFinished: decoration.followRunning()
    }

    Rectangle {
        width: 230 + 10 * parent.breathe
        height: width
        radius: width / 2
        anchors.centerIn: parent
        color: parent.haloColor
        opacity: parent.haloOpacity
    }
    Rectangle {
        width: 214
        height: 186
        radius: 93
        x: 22 + 14 * parent.driftA
        y: 34 - 8 * parent.breathe
        rotation: 18
        color: parent.softColor
        opacity: 0.24
    }
    Rectangle {
        width: 196
        height: 220
        radius: 98
        x: 16 - 18 * parent.driftB
        y: 20 + 10 * parent.driftA
        rotation: -20
        color: parent.shadowColor
        opacity: parent.shadowOpacity
    }
    Rectangle {
        width: 188
        height: 188
        radius: 94
        x: 32 - 10 * parent.breathe
        y: 30 + 8 * parent.driftB
        color: parent.coreColor
        opacity: parent.coreOpacity
    }
}
