import QtQuick
import appclient

// Keeps the control that holds the keyboard focus inside `flickable` in view, focus ring and
// all: Tab then reaches every control of a page that is taller than its window.
Item {
    id: follower

    property Flickable flickable: null
    // Room kept clear under the focused control, for a scroll hint laid over the flickable's
    // bottom edge: it would hide the control's lower part and its ring.
    property real bottomClearance: 0

    visible: false

    function holds(item) {
        for (let up = item; up; up = up.parent) {
            if (up === flickable.contentItem)
                return true
        }
        return false
    }

    function reveal(item) {
        const margin = Theme.focusRingOffset + Theme.focusRingWidth + 6
        const top = item.mapToItem(flickable.contentItem, 0, 0).y - margin
        const bottom = top + item.height + 2 * margin + bottomClearance
        const lowest = flickable.originY + Math.max(0, flickable.contentHeight - flickable.height)
        let y = flickable.contentY
        if (bottom > y + flickable.height)
            y = bottom - flickable.height
        if (top < y)
            y = top
        flickable.cancelFlick()
        flickable.contentY = Math.max(flickable.originY, Math.min(lowest, y))
    }

    Connections {
        target: follower.Window.window
        function onActiveFocusItemChanged() {
            const item = follower.Window.window.activeFocusItem
            if (follower.flickable && follower.flickable.visible && item
                    && follower.holds(item))
                follower.reveal(item)
        }
    }
}
