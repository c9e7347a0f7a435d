import QtQuick
import appclient

// The round power button of a hero panel: the connect glyph on a transparent disc that grows
// under the pointer, and the tap pulse (a ring and a flash) that `pulse()` plays. The plan card
// and the empty state each have one; `namePrefix` keeps their parts' object names apart
// ("powerTapRing", "emptyPowerTapRing").
Rectangle {
    id: powerButton

    property string namePrefix: ""
    property color softColor
    // The pointer area takes clicks; `busy` only turns the pointing hand into an arrow.
    property bool interactive: true
    property bool busy: false
    readonly property alias containsMouse: powerMouseArea.containsMouse

    signal clicked()

    function partName(base) {
        return namePrefix === "" ? base
                                 : namePrefix + base.charAt(0).toUpperCase() + base.slice(1)
    }

    function pulse() {
        powerPulse.restart()
    }

    objectName: partName("powerButton")
    width: 132
    height: 132
    radius: 66
    anchors.centerIn: parent
    color: "transparent"
    scale: powerMouseArea.containsMouse ? 1.08 : 1.0

    Behavior on scale {
        id: powerScaleBehavior
        NumberAnimation { duration: 140; easing.type: Easing.OutBack }
    }

    Rectangle {
        id: powerTapRing
        objectName: powerButton.partName("powerTapRing")
        anchors.fill: parent
        radius: 66
        color: "transparent"
        border.width: 2
        border.color: powerButton.softColor
        opacity: 0.0
        scale: 0.86
    }
    Rectangle {
        id: powerTapFlash
        objectName: powerButton.partName("powerTapFlash")
        anchors.fill: parent
        radius: 66
        color: powerButton.softColor
        opacity: 0.0
        scale: 0.78
    }
    AppIcon {
        width: 64
        height: 64
        anchors.centerIn: parent
        source: "qrc:/icons/connect.svg"
        tint: "white"
    }
    // Tab reaches the button too (a click never focuses it); Return, Enter or Space presses it.
    activeFocusOnTab: interactive
    Keys.onReturnPressed: if (powerButton.interactive) powerButton.clicked()
    Keys.onEnterPressed: if (powerButton.interactive) powerButton.clicked()
    Keys.onSpacePressed: if (powerButton.interactive) powerButton.clicked()

    FocusRing {
        shown: powerButton.activeFocus
        controlRadius: powerButton.radius
    }

    MouseArea {
        id: powerMouseArea
        objectName: powerButton.partName("powerMouseArea")
        anchors.fill: parent
        hoverEnabled: true
        enabled: powerButton.interactive
        cursorShape: powerButton.busy ? Qt.ArrowCursor : Qt.PointingHandCursor
        onClicked: powerButton.clicked()
    }

    SequentialAnimation {
        id: powerPulse
        ParallelAnimation {
            NumberAnimation { target: powerTapRing; property: "opacity"; from: 0.95; to: 0.0; duration: 620; easing.type: Easing.OutCubic }
            NumberAnimation { target: powerTapRing; property: "scale"; from: 0.78; to: 1.42; duration: 620; easing.type: Easing.OutCubic }
            SequentialAnimation {
                NumberAnimation { target: powerButton; property: "scale"; to: 0.92; duration: 90; easing.type: Easing.OutCubic }
                NumberAnimation { target: powerButton; property: "scale"; to: powerMouseArea.containsMouse ? 1.08 : 1.0; duration: 260; easing.type: Easing.OutBack }
            }
            SequentialAnimation {
                ParallelAnimation {
                    NumberAnimation { target: powerTapFlash; property: "opacity"; from: 0.0; to: 0.52; duration: 80; easing.type: Easing.OutCubic }
                    NumberAnimation { target: powerTapFlash; property: "scale"; from: 0.78; to: 1.04; duration: 120; easing.type: Easing.OutCubic }
                }
                ParallelAnimation {
                    NumberAnimation { target: powerTapFlash; property: "opacity"; to: 0.0; duration: 420; easing.type: Easing.OutCubic }
                    NumberAnimation { target: powerTapFlash; property: "scale"; to: 1.22; duration: 420; easing.type: Easing.OutCubic }
                }
            }
        }
        ScriptAction {
            script: {
                powerTapRing.opacity = 0.0
                powerTapRing.scale = 0.86
                powerTapFlash.opacity = 0.0
                powerTapFlash.scale = 0.78
                // Back to the hover rule itself, not a fixed value, so hover keeps scaling the
                // button after the pulse.
                powerScaleBehavior.enabled = false
                powerButton.scale = Qt.binding(function () {
                    return powerMouseArea.containsMouse ? 1.08 : 1.0
                })
                powerScaleBehavior.enabled = true
            }
        }
    }
}
