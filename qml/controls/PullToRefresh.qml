import QtQuick
import QtQuick.Shapes
import appclient

// Pull-down refresh over a page's Flickable or ListView. It only watches the target's own drag
// (dragging and contentY) and asks for a refresh when an armed drag ends still pulled; the page
// runs the refresh and reports it through `refreshing`, during which the widget stays hidden.
Item {
    id: pullToRefresh

    property var targetFlickable: null
    property bool enabled: true
    property bool refreshing: false
    property real minimumTriggerDistance: 72
    readonly property real triggerDistance: Math.max(minimumTriggerDistance, height / 6)
    readonly property real restingContentY: targetFlickable ? numberOr(targetFlickable.originY) : 0
    readonly property real pullDistance: targetFlickable
                                         ? Math.max(0, restingContentY
                                                    - numberOr(targetFlickable.contentY))
                                         : 0
    readonly property real progress: Math.min(1, pullDistance / triggerDistance)
    readonly property real indicatorTopOffset: 10 + progress * 28
    property bool pulledDuringDrag: false
    property bool triggerArmed: false

    signal refreshRequested()

    function numberOr(value) {
        const number = Number(value)
        return (value === undefined || value === null || !isFinite(number)) ? 0 : number
    }

    function targetDragging() {
        return !!(targetFlickable && targetFlickable.dragging)
    }

    function configureTarget() {
        if (!targetFlickable)
            return
        try {
            targetFlickable.boundsBehavior = Flickable.DragOverBounds
        } catch (error) {
            // Not a Flickable: left as it is.
        }
    }

    anchors.fill: parent
    z: 70
    visible: enabled && !refreshing && pullDistance > 2
    opacity: enabled ? 1 : 0

    onTargetFlickableChanged: Qt.callLater(configureTarget)
    Component.onCompleted: configureTarget()

    Connections {
        target: pullToRefresh.targetFlickable
        ignoreUnknownSignals: true

        function onDraggingChanged() {
            if (!pullToRefresh.enabled || !pullToRefresh.targetFlickable) {
                pullToRefresh.pulledDuringDrag = false
                return
            }
            if (pullToRefresh.targetDragging()) {
                pullToRefresh.pulledDuringDrag = pullToRefresh.pullDistance > 0
                pullToRefresh.triggerArmed = pullToRefresh.progress >= 1
                return
            }
            const emitRequest = pullToRefresh.pulledDuringDrag && pullToRefresh.triggerArmed
                                && !pullToRefresh.refreshing
            pullToRefresh.pulledDuringDrag = false
            pullToRefresh.triggerArmed = false
            if (emitRequest)
                pullToRefresh.refreshRequested()
        }

        function onContentYChanged() {
            if (pullToRefresh.enabled && pullToRefresh.targetFlickable
                    && pullToRefresh.targetDragging()) {
                pullToRefresh.pulledDuringDrag = pullToRefresh.pullDistance > 0
                if (pullToRefresh.progress >= 1)
                    pullToRefresh.triggerArmed = true
            }
        }
    }

    Item {
        id: indicator
        objectName: "indicator"
        width: 44
        height: 44
        x: (pullToRefresh.width - width) / 2
        y: pullToRefresh.indicatorTopOffset
        opacity: 0.45 + 0.55 * pullToRefresh.progress
        scale: 0.90 + 0.10 * pullToRefresh.progress
        transformOrigin: Item.Center

        Behavior on y {
            enabled: !pullToRefresh.targetDragging()
            NumberAnimation { duration: 180; easing.type: Easing.OutCubic }
        }
        Behavior on opacity { NumberAnimation { duration: 120 } }
        Behavior on scale { NumberAnimation { duration: 120 } }

        Rectangle {
            anchors.fill: parent
            anchors.topMargin: 2
            radius: width / 2
            color: "#000000"
            opacity: Theme.darkMode ? 0.24 : 0.12
        }

        Rectangle {
            objectName: "indicatorFace"
            anchors.fill: parent
            radius: width / 2
            color: Theme.elevatedSurfaceColor
            border.width: 1
            border.color: Theme.hairlineColor
        }

        // The track and the progress arc, drawn as shapes: the scene graph keeps no painted
        // image of its own for them (a canvas's image is freed on the render thread, which may
        // have ended with the window).
        Item {
            id: progressArc
            objectName: "progressArc"
            anchors.fill: parent

            // The sweep of the progress arc in radians: never below 0.08 of the track, never a
            // closed ring.
            readonly property real sweep: 2 * Math.PI * Math.max(0.08, pullToRefresh.progress)
                                          * 0.94
            readonly property real radius: Math.min(width, height) / 2 - 11

            Shape {
                anchors.fill: parent
                antialiasing: true
                opacity: 0.58

                ShapePath {
                    strokeColor: Theme.dividerColor
                    strokeWidth: 3
                    fillColor: "transparent"

                    PathAngleArc {
                        centerX: progressArc.width / 2
                        centerY: progressArc.height / 2
                        radiusX: progressArc.radius
                        radiusY: progressArc.radius
                        startAngle: 0
                        sweepAngle: 360
                    }
                }
            }

            Shape {
                anchors.fill: parent
                antialiasing: true
                opacity: 0.35 + 0.65 * pullToRefresh.progress

                ShapePath {
                    strokeColor: Theme.accentColor
                    strokeWidth: 3
                    fillColor: "transparent"
                    capStyle: ShapePath.RoundCap

                    PathAngleArc {
                        centerX: progressArc.width / 2
                        centerY: progressArc.height / 2
                        radiusX: progressArc.radius
                        radiusY: progressArc.radius
                        startAngle: -90
                        sweepAngle: progressArc.sweep * 180 / Math.PI
                    }
                }
            }
        }
    }
}
