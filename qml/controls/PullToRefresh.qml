import QtQuick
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
    onProgressChanged: iconCanvas.requestPaint()
    onRefreshingChanged: iconCanvas.requestPaint()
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
            iconCanvas.requestPaint()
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

        Canvas {
            id: iconCanvas
            objectName: "iconCanvas"
            anchors.fill: parent
            antialiasing: true

            // The sweep of the progress arc in radians: never below 0.08 of the track, never a
            // closed ring.
            readonly property real sweep: 2 * Math.PI * Math.max(0.08, pullToRefresh.progress)
                                          * 0.94

            onPaint: {
                const ctx = getContext("2d")
                ctx.clearRect(0, 0, width, height)
                const cx = width / 2
                const cy = height / 2
                const radius = Math.min(width, height) / 2 - 11
                ctx.lineWidth = 3
                ctx.lineCap = "round"

                ctx.globalAlpha = 0.58
                ctx.strokeStyle = Theme.dividerColor
                ctx.beginPath()
                ctx.arc(cx, cy, radius, 0, 2 * Math.PI, false)
                ctx.stroke()

                ctx.globalAlpha = 0.35 + 0.65 * pullToRefresh.progress
                ctx.strokeStyle = Theme.accentColor
                ctx.beginPath()
                ctx.arc(cx, cy, radius, -Math.PI / 2, -Math.PI / 2 + sweep, false)
                ctx.stroke()
                ctx.globalAlpha = 1
            }
        }
    }
}
