import QtQuick
import appclient

// The mark of keyboard focus on a button, link or row: a ring in the theme's focus colour a few
// pixels outside the control's shape (inside it with a negative `offset`, where the control
// lies against a clipped edge). Bind `shown` to the control's `visualFocus` (only keyboard
// focus sets it), or to `activeFocus` for an item that a click never focuses, so a click leaves
// no ring behind.
Rectangle {
    id: ring

    property bool shown: false
    // The corner radius of the control the ring surrounds.
    property real controlRadius: 0
    property int offset: Theme.focusRingOffset
    // A ring inside a filled control (an accent button against a clipped edge) lines itself
    // with this colour, so it stands out from the fill.
    property color innerColor: "transparent"

    objectName: "focusRing"
    anchors.fill: parent
    anchors.margins: -offset
    radius: controlRadius > 0 ? controlRadius + offset : 0
    color: "transparent"
    border.width: Theme.focusRingWidth
    border.color: Theme.focusRingColor
    visible: shown
    z: 100

    Rectangle {
        anchors.fill: parent
        anchors.margins: Theme.focusRingWidth
        radius: Math.max(0, ring.radius - Theme.focusRingWidth)
        color: "transparent"
        border.width: Theme.focusRingWidth
        border.color: ring.innerColor
        visible: ring.innerColor.a > 0
    }
}
