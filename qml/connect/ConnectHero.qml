import QtQuick
import QtQuick.Shapes
import appclient

// The plan card's hero panel: the drifting backdrop, the power cluster (corona, progress ring,
// power button) and the connection status line, with the ring's progress and reconnect sweeps.
// `card` is the plan card (its connection state and `reconnectInProgress`), `page` the connect
// page (decorative colours, the power action, the reconnect request).
Item {
    id: heroPanel
    objectName: "heroPanel"

    required property var page
    required property var card

    readonly property alias powerButton: powerButton
    readonly property alias powerProgressRing: powerProgressRing

    HeroDecoration {
        objectName: "heroDecoration"
        anchors.centerIn: parent
        covered: !heroPanel.page.active
        haloColor: heroPanel.card.displayedConnected ? Theme.successColor : Theme.accentColor
        haloOpacity: heroPanel.card.displayedConnected ? 0.14 : 0.10
        softColor: heroPanel.card.displayedConnected ? heroPanel.page.successSoftColor
                                                     : heroPanel.page.accentSoftColor
        shadowColor: heroPanel.card.displayedConnected ? heroPanel.page.successShadowColor
                                                       : heroPanel.page.accentShadowColor
        shadowOpacity: heroPanel.card.displayedConnected ? 0.18 : 0.16
        coreColor: heroPanel.card.displayedConnected ? Theme.successColor : Theme.accentColor
        coreOpacity: heroPanel.card.displayedConnected ? 0.12 : 0.09
    }

    Item {
        anchors.fill: parent
        anchors.margins: 8

        Item {
            id: powerHeroContent
            anchors.fill: parent

            Item {
                id: powerCluster
                objectName: "powerCluster"
                width: 214
                height: 214
                anchors.centerIn: parent
                rotation: 0

                Rectangle {
                    id: powerCorona
                    objectName: "powerCorona"
                    width: 200
                    height: 200
                    radius: 100
                    anchors.centerIn: parent
                    color: heroPanel.card.softColor
                    opacity: 0.30
                }

                Shape {
                    id: powerProgressRing
                    objectName: "powerProgressRing"

                    property real sweepDeg: 0

                    width: 214
                    height: 214
                    anchors.centerIn: parent
                    antialiasing: true
                    layer.enabled: true
                    layer.samples: 4
                    visible: heroPanel.card.connectInProgress || heroPanel.card.disconnectInProgress
                             || heroPanel.card.reconnectInProgress || sweepDeg > 0

                    ShapePath {
                        strokeColor: Theme.successColor
                        strokeWidth: 4
                        fillColor: "transparent"
                        capStyle: ShapePath.RoundCap
                        joinStyle: ShapePath.RoundJoin

                        PathAngleArc {
                            id: powerProgressArc
                            centerX: 107
                            centerY: 107
                            radiusX: 102
                            radiusY: 102
                            startAngle: -90
                            sweepAngle: powerProgressRing.sweepDeg
                        }
                    }
                }

                PowerButton {
                    id: powerButton
                    softColor: heroPanel.card.softColor
                    busy: heroPanel.card.disconnectInProgress || heroPanel.card.reconnectInProgress
                    onClicked: heroPanel.page.planPowerClicked(heroPanel.card, powerButton.pulse)
                }
            }

            Column {
                anchors.top: powerCluster.bottom
                anchors.topMargin: 18
                anchors.horizontalCenter: parent.horizontalCenter
                width: powerHeroContent.width
                spacing: 8

                Text {
                    objectName: "powerStatusText"
                    width: parent.width
                    textFormat: Text.PlainText
                    horizontalAlignment: Text.AlignHCenter
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    color: Theme.textColor
                    font.pixelSize: 18
                    font.weight: Theme.emphasisFontWeight
                    text: heroPanel.card.statusText
                }
            }
        }
    }

    OnScreen { id: heroOnScreen }

    SequentialAnimation {
        id: powerProgressAnim
        loops: Animation.Infinite
        // Only while seen; shown again, the sweep starts over from 12 o'clock.
        running: (heroPanel.card.connectInProgress || heroPanel.card.disconnectInProgress)
                 && heroOnScreen.seen && heroPanel.page.active
        onStopped: {
            if (!reconnectFlashAnim.running)
                powerProgressRing.sweepDeg = 0
        }
        ScriptAction { script: powerProgressRing.sweepDeg = 0 }
        NumberAnimation { target: powerProgressRing; property: "sweepDeg"; from: 0; to: 360; duration: 1500; easing.type: Easing.InOutCubic }
        PauseAnimation { duration: 200 }
    }

    SequentialAnimation {
        id: reconnectFlashAnim
        ScriptAction {
            script: {
                heroPanel.card.reconnectInProgress = true
                powerProgressRing.sweepDeg = 0
            }
        }
        NumberAnimation { target: powerProgressRing; property: "sweepDeg"; from: 0; to: 360; duration: 1500; easing.type: Easing.InOutCubic }
        ScriptAction { script: heroPanel.card.reconnectInProgress = false }
        NumberAnimation { target: powerProgressRing; property: "sweepDeg"; to: 0; duration: 180; easing.type: Easing.OutCubic }
    }

    Connections {
        target: heroPanel.page
        function onReconnectFlashRequested(idx) {
            if (idx === heroPanel.card.subscriptionIndex)
                reconnectFlashAnim.restart()
        }
    }

    Connections {
        target: service
        function onConnectionTransitionChanged() {
            if (service.connectionTransitionActive && reconnectFlashAnim.running) {
                reconnectFlashAnim.stop()
                heroPanel.card.reconnectInProgress = false
            }
        }
    }
}
