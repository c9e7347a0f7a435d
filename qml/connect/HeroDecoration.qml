import QtQuick
import appclient
import "heroMotion.js" as Motion

// The animated backdrop behind a power button: four translucent shapes that drift and breathe.
// Each of driftA, driftB and breathe follows (1 - cos(pi * t / D)) / 2, t the time since the
// backdrop was made and D its half cycle; the shapes' coordinates follow them as `motion` gives.
// The shapes stand on whole pixels and move only when their wave would leave them (see
// heroMotion.js): the window draws a frame when something moves by a pixel, not sixty frames a
// second for fractions of one. The motion runs only while the backdrop can be seen; shown again,
// it takes up the wave where that formula puts it now, so what a user sees is the same endless
// motion.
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
    // Time since creation of the shapes' last move, and of the next one as the timer is set.
    property real elapsedMs: 0
    property real nextMoveMs: 0
    readonly property real driftA: Motion.wave(elapsedMs, 2200)
    readonly property real driftB: Motion.wave(elapsedMs, 2800)
    readonly property real breathe: Motion.wave(elapsedMs, 1800)
    readonly property bool running: onScreen.seen && !covered

    // Each moving coordinate: base + amplitude * wave(t, halfCycleMs); the halo's size, then the
    // blobs' and the core disc's top-left corners.
    readonly property var motion: ({
        haloSize: { base: 230, amplitude: 10, halfCycleMs: 1800 },
        softX: { base: 22, amplitude: 14, halfCycleMs: 2200 },
        softY: { base: 34, amplitude: -8, halfCycleMs: 1800 },
        shadowX: { base: 16, amplitude: -18, halfCycleMs: 2800 },
        shadowY: { base: 20, amplitude: 10, halfCycleMs: 2200 },
        coreX: { base: 32, amplitude: -10, halfCycleMs: 1800 },
        coreY: { base: 30, amplitude: 8, halfCycleMs: 2800 }
    })
    // How far a shape may lag its wave, in pixels; the margin to a whole pixel covers a late timer.
    readonly property real tolerance: 0.8

    property int haloSize: 230
    property int softX: 22
    property int softY: 34
    property int shadowX: 16
    property int shadowY: 20
    property int coreX: 32
    property int coreY: 30

    // Puts every shape on its pixel for now and sets the timer for the next move.
    function step() {
        if (!running) {
            clock.stop()
            return
        }
        const t = Date.now() - createdAtMs
        elapsedMs = t
        let next = Infinity
        for (const name in motion) {
            const pixel = Motion.snapped(motion[name], t, decoration[name], tolerance)
            if (pixel !== decoration[name])
                decoration[name] = pixel
            next = Math.min(next, Motion.leaveTime(motion[name], t, pixel, tolerance))
        }
        clock.interval = Math.max(1, Math.min(3600000, Math.ceil(next - t)))
        nextMoveMs = t + clock.interval
        clock.restart()
    }

    width: 252
    height: 252

    onRunningChanged: step()
    Component.onCompleted: step()

    OnScreen { id: onScreen }

    Timer {
        id: clock
        onTriggered: decoration.step()
    }

    Rectangle {
        objectName: "heroHalo"
        width: parent.haloSize
        height: width
        radius: width / 2
        anchors.centerIn: parent
        color: parent.haloColor
        opacity: parent.haloOpacity
    }
    Rectangle {
        objectName: "heroSoftBlob"
        width: 214
        height: 186
        radius: 93
        x: parent.softX
        y: parent.softY
        rotation: 18
        color: parent.softColor
        opacity: 0.24
    }
    Rectangle {
        objectName: "heroShadowBlob"
        width: 196
        height: 220
        radius: 98
        x: parent.shadowX
        y: parent.shadowY
        rotation: -20
        color: parent.shadowColor
        opacity: parent.shadowOpacity
    }
    Rectangle {
        objectName: "heroCoreDisc"
        width: 188
        height: 188
        radius: 94
        x: parent.coreX
        y: parent.coreY
        color: parent.coreColor
        opacity: parent.coreOpacity
    }
}
