import QtQuick
import appclient

// The animated backdrop behind a power button: four translucent shapes that drift and breathe.
Item {
    property color haloColor
    property real haloOpacity
    property color softColor
    property color shadowColor
    property real shadowOpacity
    property color coreColor
    property real coreOpacity
    property real driftA
    property real driftB
    property real breathe

    width: 252
    height: 252

    SequentialAnimation on driftA {
        loops: Animation.Infinite
        NumberAnimation { from: 0.0; to: 1.0; duration: 2200; easing.type: Easing.InOutSine }
        NumberAnimation { from: 1.0; to: 0.0; duration: 2200; easing.type: Easing.InOutSine }
    }
    SequentialAnimation on driftB {
        loops: Animation.Infinite
        NumberAnimation { from: 0.0; to: 1.0; duration: 2800; easing.type: Easing.InOutSine }
        NumberAnimation { from: 1.0; to: 0.0; duration: 2800; easing.type: Easing.InOutSine }
    }
    SequentialAnimation on breathe {
        loops: Animation.Infinite
        NumberAnimation { from: 0.0; to: 1.0; duration: 1800; easing.type: Easing.InOutSine }
        NumberAnimation { from: 1.0; to: 0.0; duration: 1800; easing.type: Easing.InOutSine }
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
