import QtQuick
import appclient
import QtQuick.Controls
import QtQuick.Layouts

// The sign-in page: the view scrolls as one page, and on it lies the card, as wide as the view,
// which keeps its minimum height (centred) while the view has room and otherwise grows with the
// form. Nothing is clipped inside the card: the only edge a form can pass under is the view's
// own, and a scroll bar shows that there is more. The control that has keyboard focus is
// scrolled into view, so Tab reaches every control of a form in any window.
Item {
    id: page

    property bool isMobile: false
    // The minimum card height of the view on desktop and on mobile.
    property int desktopMinimumHeight: 560
    property int mobileMinimumHeight: 620
    readonly property int inset: isMobile ? 16 : 24
    readonly property int minimumCardHeight: isMobile ? mobileMinimumHeight : desktopMinimumHeight
    property alias color: card.color
    property alias card: card
    property alias scroller: scroller
    property alias form: form
    default property alias formData: form.data

    anchors.fill: parent

    // Scrolls the page so that the span from the top of the first item to the bottom of the
    // last one is in view (its top, when the span is taller than the view); items that are
    // hidden are left out. Done once the window has laid the form out anew: a control just
    // shown (a step, a banner) is measured where it is drawn.
    property var pendingReveal: []
    function reveal(items) {
        pendingReveal = Array.isArray(items) ? items : [items]
        revealTimer.restart()
    }

    function revealNow(list) {
        let top = Infinity
        let bottom = -Infinity
        for (let i = 0; i < list.length; ++i) {
            const item = list[i]
            if (!item || !item.visible)
                continue
            const at = item.mapToItem(scroller.contentItem, 0, 0)
            top = Math.min(top, at.y - Theme.focusRingOffset - 8)
            bottom = Math.max(bottom, at.y + item.height + Theme.focusRingOffset + 8)
        }
        if (top === Infinity)
            return
        const maxY = Math.max(0, scroller.contentHeight - scroller.height)
        let y = scroller.contentY
        if (bottom > y + scroller.height)
            y = bottom - scroller.height
        if (top < y)
            y = top
        scroller.cancelFlick()
        scroller.contentY = Math.max(0, Math.min(maxY, y))
    }

    // Runs after the window's next polish, when the layouts have placed what changed.
    Connections {
        target: page.Window.window
        enabled: page.pendingReveal.length > 0
        function onAfterAnimating() {
            const list = page.pendingReveal
            page.pendingReveal = []
            page.revealNow(list)
        }
    }
    // The frame that runs the reveal.
    Timer {
        id: revealTimer
        interval: 0
        onTriggered: if (page.Window.window) page.Window.window.update()
    }

    function holdsItem(item) {
        for (let holder = item; holder; holder = holder.parent) {
            if (holder === form)
                return true
        }
        return false
    }

    // Keyboard focus moving into the form brings the focused control into view.
    Connections {
        target: page.Window.window
        function onActiveFocusItemChanged() {
            const item = page.Window.window.activeFocusItem
            if (page.visible && item && page.holdsItem(item))
                page.reveal(item)
        }
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        clip: true
        contentWidth: width
        contentHeight: Math.max(height, card.height)
        flickableDirection: Flickable.VerticalFlick
        boundsBehavior: Flickable.DragOverBounds

        ScrollBar.vertical: ScrollBar {
            objectName: "pageScrollBar"
            policy: scroller.contentHeight > scroller.height + 1 ? ScrollBar.AlwaysOn
                                                                 : ScrollBar.AlwaysOff
        }

        Rectangle {
            id: card
            objectName: "signInCard"
            width: scroller.width
            height: Math.max(Math.min(scroller.height, page.minimumCardHeight),
                             form.implicitHeight + 2 * page.inset)
            y: Math.max(0, (scroller.height - height) / 2)
            radius: page.isMobile ? 28 : 34
            color: Theme.authShellColor
            border.width: 0

            ColumnLayout {
                id: form
                x: page.inset
                y: page.inset
                width: card.width - 2 * page.inset
                height: card.height - 2 * page.inset
                spacing: page.isMobile ? 16 : 18
            }
        }
    }
}
