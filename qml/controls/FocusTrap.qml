import QtQuick
import QtQuick.Templates as T
import appclient
import "focusTrapStack.js" as FocusTrapStack

// Holds the keyboard in an overlay (a page laid over the window or over a page, a dialog, a
// drawer) while it is open, so that no key acts on what it covers:
// - every opening starts afresh at `initialFocus` (else its first control), whatever had the
//   keyboard when it last closed;
// - opened by the user's key, the keyboard goes there with the focus ring, as desktop dialogs
//   do; opened by a click, without the ring, and the first Tab then rings that control instead of
//   leaving it;
// - opened by itself (a reply, a timer: no key or click of the user's is being handled, nor an
//   answer to one opening: UserInput.answer()), it is guarded (UserInput.overlayOpened()): the
//   keyboard enters it only by a click, or by Tab or Shift+Tab after a quiet second with it on
//   screen, and a press acts on a control there only a quiet second after its ring is seen.
//   Until the user is in: a text field the user was typing in keeps the keyboard, and Tab and
//   Shift+Tab typed there go along the window's chain from it (the e-mail, Tab, the password);
//   otherwise the keys rest on the overlay itself, and a key pressed before it showed goes back
//   to the field it was typed in, or nowhere (UserInput.fenceKeys); Tab moves the keyboard onto
//   `initialFocus` with the ring;
// - a key pressed before it showed (the first frame shown with it) is never its own: such a Tab
//   goes on from the field it was typed in as the window would take it, such an Escape closes
//   nothing;
// - Tab and Shift+Tab go round its own controls only, from wherever the focus is;
// - Escape reports `escapePressed` (the overlay closes itself), whatever opened it, also while
//   a field outside keeps the keys;
// - no control outside it keeps the keyboard while it is open: one that takes it other than by
//   a click (the window's own Tab chain, a control focusing itself, what a closed pop-up gives
//   it back to) hands it back to the overlay's control that had it last;
// - as it closes, the keyboard goes back to the control that opened it, or, when that control
//   went with an overlay of its own, to the control that opened that one; to one disabled
//   meanwhile once it is enabled again, the main control of its page (FocusHome) holding the
//   keyboard until then; never to a control the user did not see holding the keyboard (one the
//   program gave it to without the ring, as the side menu's button after a click in the menu):
//   the keys rest on its page instead.
// A pop-up (`popup`) closes on Escape by its own close policy. Only the overlay opened last
// holds the keyboard.
Item {
    id: trap
    objectName: "focusTrap"

    // An item overlay: the item whose controls alone the keyboard reaches while `active`.
    property Item scope: parent
    property bool active: false
    // A pop-up overlay, held from the moment it starts to show until it has closed.
    property T.Popup popup: null
    property Item initialFocus: null

    // The control that had the keyboard when the overlay opened, whether a key put it there, and
    // whether the user saw it holding the keyboard.
    property Item opener: null
    property bool openerByKeyboard: false
    property bool openerSeen: false
    // How this opening came: "key" or "click" (the user's), or "" (by itself).
    property string openedBy: ""
    // The user has the keyboard in the overlay: they opened it, or moved into it since.
    property bool entered: false
    // Opened by itself while the user typed in a field outside, which keeps the keys.
    property bool typingKept: false
    // The control the opening gave the keyboard to without the ring: the first Tab rings it.
    property Item startedOn: null
    // A pop-up that opened by itself beside a field being typed in does not take the keyboard
    // as it shows; its own `focus` is given back as it closes.
    property bool popupFocusHeld: false
    // Set by the stack of open traps.
    property bool onTop: false
    property bool popupShown: false
    // A pop-up on its way out (from aboutToHide until closed).
    property bool leaving: false
    // Closed, the keyboard not given back yet.
    property bool returning: false
    property bool keyboardWanted: false
    // The window the overlay opened in: a closed pop-up has left it.
    property var shownIn: null
    // The control inside that had the keyboard last while the overlay held it.
    property Item lastHeld: null

    readonly property var area: popup ? (popup.contentItem ? popup.contentItem.parent : null)
                                      : scope
    readonly property bool open: popup ? popupShown : active
    // Whether its keys (Tab, Shift+Tab and, for an item overlay, Escape) are live.
    readonly property bool holdsKeys: open && onTop && area !== null && area.visible

    signal escapePressed()

    visible: false

    function contains(outer, item) {
        for (let up = item; up; up = up.parent) {
            if (up === outer)
                return true
        }
        return false
    }

    function holds(item) {
        return !!area && contains(area, item)
    }

    // Can take the keyboard now: shown, enabled and still in this window.
    function usable(item) {
        const win = shownIn
        return !!item && !!win && item.visible && item.enabled && contains(win.contentItem, item)
    }

    function firstStop() {
        if (!area)
            return null
        const first = area.nextItemInFocusChain(true)
        return first && first !== area && holds(first) ? first : null
    }

    function lastStop() {
        const first = firstStop()
        let last = first
        for (let item = first, count = 0; item && count < 500; ++count) {
            item = item.nextItemInFocusChain(true)
            if (!item || item === first || !holds(item))
                break
            last = item
        }
        return last
    }

    // Keys typed here are text, not commands.
    function typingIn(item) {
        return !!item && !holds(item) && UserInput.takesText(item) && usable(item)
    }

    // Forgets which control in it had the keyboard: a pop-up's content keeps its focus between
    // openings and would take the keyboard back as it shows.
    function dropFocusWithin(item) {
        const children = item.children
        for (let i = 0; i < children.length; ++i) {
            if (children[i].focus)
                children[i].focus = false
            dropFocusWithin(children[i])
        }
    }

    // The keys go to the overlay itself, where no control acts on them.
    function restOnArea() {
        dropFocusWithin(area)
        area.forceActiveFocus(Qt.OtherFocusReason)
    }

    function focusOn(item, reason) {
        // Cleared first: a control that kept its focus in its scope since an earlier opening
        // would take the keyboard back with that opening's reason (ring or none).
        item.focus = false
        item.forceActiveFocus(reason)
    }

    // Tab (forward) or Shift+Tab while the overlay holds the keys: the next control in it, round
    // from its last to its first; from outside it, its first or its last.
    function step(forward) {
        const win = shownIn
        const from = win ? win.activeFocusItem : null
        const reason = forward ? Qt.TabFocusReason : Qt.BacktabFocusReason
        // Pressed before an overlay that opened by itself showed, or typed at a field outside that
        // keeps the keys and not allowed in (the e-mail, Tab, the password): it goes on from there
        // as the window takes it (onto a control beneath, the keys rest here again).
        const mayEnter = entered || UserInput.mayEnter(area)
        if (openedBy === "" && (UserInput.pressedBeforeShown(trap)
                                || (!mayEnter && typingKept && typingIn(from)))) {
            const on = from && !holds(from) ? from.nextItemInFocusChain(forward) : null
            if (on && !holds(on))
                on.forceActiveFocus(reason)
            return
        }
        if (!mayEnter)
            return
        // Into an overlay that opened by itself: onto its default, ringed. On a default that has
        // the keyboard without the ring: the ring, where the keyboard is.
        if (!entered || (from && from === startedOn)) {
            const target = entered ? from : (usable(initialFocus) ? initialFocus : firstStop())
            startedOn = null
            if (target) {
                entered = true
                focusOn(target, reason)
            }
            return
        }
        let next = from && holds(from) ? from.nextItemInFocusChain(forward) : null
        if (!next || !holds(next))
            next = forward ? firstStop() : lastStop()
        // The only control of a dialog stays where it is, but shows the ring from now on.
        if (next === from)
            focusOn(next, reason)
        else if (next)
            next.forceActiveFocus(reason)
    }

    function opening() {
        shownIn = trap.Window.window
        const win = shownIn
        const focused = win ? win.activeFocusItem : null
        const handOver = FocusTrapStack.lastLeft()
        // Opened as another overlay leaves, before it has given the keyboard back: what holds
        // the keyboard then, unless a control or a field, is where Qt left it (a scope of the
        // page), nowhere the user put it.
        const handingOver = !!handOver && handOver !== trap
                && (handOver.leaving || handOver.returning)
        const placed = !!focused && (focused.activeFocusOnTab || UserInput.takesText(focused))
        if (focused && focused !== win.contentItem && !holds(focused) && (placed || !handingOver)) {
            opener = focused
            // A control that a click never focuses had the keyboard from a key.
            openerByKeyboard = focused.visualFocus === undefined || focused.visualFocus === true
            openerSeen = seenHolding(focused)
        } else if (handOver && handOver !== trap) {
            // Opened as another overlay leaves or has just left, the keyboard nowhere (the
            // acknowledgement before the checkout, a notice as the route picker closes): it goes
            // back to where that one would have given it.
            opener = handOver.opener
            openerByKeyboard = handOver.openerByKeyboard
            openerSeen = handOver.openerSeen
        } else {
            opener = null
            openerByKeyboard = false
            openerSeen = false
        }
        openedBy = UserInput.handling()
        entered = openedBy !== ""
        if (area)
            UserInput.overlayOpened(area)
        // It shows once a frame with it is presented: a key pressed before is not the overlay's.
        UserInput.showing(trap)
        typingKept = !entered && typingIn(focused) && UserInput.typing(focused)
        // Taken from the user as it opens by itself: a key pressed before it shows is not for it.
        if (!entered && !typingKept)
            UserInput.fenceKeys(trap, typingIn(focused) ? focused : null)
        lastHeld = null
        startedOn = null
        if (area)
            dropFocusWithin(area)
        if (popup) {
            if (typingKept && popup.focus) {
                popup.focus = false
                popupFocusHeld = true
            }
            popupShown = true
        }
        FocusTrapStack.opened(trap)
        // Once the overlay's items are made and shown.
        Qt.callLater(function () {
            if (trap && trap.open)
                trap.takeKeyboard()
        })
    }

    function takeKeyboard() {
        // An overlay that slides or fades in is not shown at once: its controls take the
        // keyboard once it is.
        keyboardWanted = !!area && !area.visible
        if (keyboardWanted)
            return
        const win = shownIn
        const focused = win ? win.activeFocusItem : null
        if (!entered) {
            if (!(typingKept && typingIn(focused)))
                restOnArea()
            return
        }
        // Placed by this opening, or moved by the user since.
        if (focused && focused !== area && holds(focused) && focused.activeFocusOnTab)
            return
        const target = usable(initialFocus) ? initialFocus : firstStop()
        if (target) {
            const byKey = openedBy === "key"
            focusOn(target, byKey ? Qt.TabFocusReason : Qt.OtherFocusReason)
            // A control that draws no ring without a key (a text field shows its focus always).
            startedOn = !byKey && target.visualFocus === false ? target : null
        } else if (!popup)
            // Nothing to act on yet: the keys rest on the overlay, not on what it covers.
            area.forceActiveFocus(Qt.OtherFocusReason)
    }

    // Escape, whatever opened the overlay; one pressed before it opened by itself is not its.
    function dismiss() {
        if (openedBy === "" && UserInput.pressedBeforeShown(trap))
            return
        if (!popup)
            escapePressed()
        else if (popup.closePolicy & T.Popup.CloseOnEscape)
            popup.close()
    }

    function closing() {
        if (area)
            UserInput.overlayClosed(area)
        keyboardWanted = false
        leaving = false
        returning = true
        entered = false
        typingKept = false
        startedOn = null
        if (popup) {
            popupShown = false
            if (popupFocusHeld)
                popup.focus = true
            popupFocusHeld = false
        }
        FocusTrapStack.closed(trap)
        // Once the overlay has let go of its items (disabled, hidden, the pop-up's focus gone).
        Qt.callLater(function () {
            if (!trap)
                return
            trap.returning = false
            if (!trap.open)
                trap.giveBack()
        })
    }

    // Whether the user saw `item` holding the keyboard: its ring, a click on it, or a text
    // field's caret.
    function seenHolding(item) {
        return FocusTrapStack.showsRing(item) || item.focusReason === Qt.MouseFocusReason
                || UserInput.takesText(item)
    }

    // Where the keyboard goes as the overlay closes ({ item, reason }, { rest } or with
    // `awaited`), or null: the opener, or the opener of the overlay it went with; for an opener
    // disabled meanwhile, the main control of its page or overlay while it is awaited; for one
    // the user never saw holding the keyboard, its page or overlay itself; the first control of
    // an overlay still open that the opener left.
    function returnPlace() {
        const reason = openerByKeyboard ? Qt.TabFocusReason : Qt.OtherFocusReason
        let owner = trap
        for (let depth = 0; owner && depth < 8; ++depth) {
            const item = owner.opener
            if (!item)
                return null
            const holder = FocusTrapStack.trapHolding(item)
            const win = shownIn
            if (!holder || holder.open) {
                const there = usable(item) || FocusTrapStack.disabledOnly(item, win)
                if (there && !owner.openerSeen)
                    return FocusTrapStack.placeFor(item, win, false)
                if (usable(item))
                    return { item: item, reason: reason }
                if (there) {
                    const place = FocusTrapStack.placeFor(item, win, openerByKeyboard)
                    place.awaited = item
                    place.awaitedReason = reason
                    return place
                }
            }
            if (!holder || holder === owner)
                return null
            if (holder.open)
                return { item: holder.firstStop(), reason: reason }
            owner = holder
        }
        return null
    }

    function giveBack() {
        const win = shownIn
        if (!win)
            return
        // Only from the closed overlay or from nowhere: a control that took the keyboard
        // meanwhile keeps it.
        const focused = win.activeFocusItem
        if (focused && focused !== win.contentItem && !holds(focused) && !contains(focused, area))
            return
        const place = returnPlace()
        if (!place)
            return
        FocusTrapStack.putKeyboard(place)
        if (place.awaited)
            FocusTrapStack.awaitEnabled(win, place.awaited, place.awaitedReason, place.item)
    }

    // A control outside took the keyboard while the overlay holds it. A click reaches only what
    // the user sees and may keep it; anything else goes back inside before a key can act on it.
    // Before the user moves into an overlay that opened by itself, only a click moves the
    // keyboard into it, and only a field the user was typing in keeps it outside.
    function keepKeyboard() {
        const win = shownIn
        const focused = win ? win.activeFocusItem : null
        // Nowhere (the window's own items): nothing there acts on a key.
        if (!focused || focused === win.contentItem || focused === win.contentItem.parent)
            return
        if (startedOn && focused !== startedOn)
            startedOn = null
        if (!entered) {
            if (holds(focused) && focused !== area && focused.focusReason === Qt.MouseFocusReason)
                entered = true
            else if (focused !== area && !(typingKept && typingIn(focused)))
                restOnArea()
            if (!entered)
                return
        }
        if (holds(focused)) {
            if (focused !== area)
                lastHeld = focused
            return
        }
        if (focused.focusReason === Qt.MouseFocusReason)
            return
        const target = usable(lastHeld) && holds(lastHeld) ? lastHeld : firstStop()
        if (target)
            target.forceActiveFocus(Qt.OtherFocusReason)
        else
            area.forceActiveFocus(Qt.OtherFocusReason)
    }

    onActiveChanged: {
        if (popup)
            return
        if (active)
            opening()
        else
            closing()
    }

    Connections {
        target: trap.area
        enabled: trap.keyboardWanted
        function onVisibleChanged() {
            if (trap.open && trap.area.visible)
                trap.takeKeyboard()
        }
    }

    Connections {
        target: trap.shownIn
        enabled: trap.holdsKeys
        // Afterwards: the change may come from an item being destroyed, and a focus moved inside
        // that change reaches freed items.
        function onActiveFocusItemChanged() {
            Qt.callLater(function () {
                if (trap && trap.holdsKeys)
                    trap.keepKeyboard()
            })
        }
    }

    Connections {
        target: UserInput
        enabled: trap.holdsKeys && !trap.entered
        // A key pressed before the overlay showed took the keyboard back to its field.
        function onKeyboardReturned(field) {
            if (!trap.holds(field))
                trap.typingKept = true
        }
    }

    Connections {
        target: trap.popup
        // Shown: its controls take the keyboard now, so that a key pressed at once (Return on
        // the close button) finds them.
        function onOpened() {
            if (trap.open)
                trap.takeKeyboard()
        }
        function onAboutToShow() {
            trap.leaving = false
            trap.opening()
        }
        function onAboutToHide() { trap.leaving = true }
        function onClosed() { trap.closing() }
    }

    Component.onCompleted: {
        FocusTrapStack.register(trap)
        if (open)
            opening()
    }
    Component.onDestruction: FocusTrapStack.unregister(trap)

    // The keys are the application's shortcuts, not the window's: a window shortcut matches only
    // in the window the platform has activated, yet a window is given keys without that (X's
    // input focus following the pointer where no window manager activates windows, before any
    // click); Tab then went down the window's own focus chain, out of the overlay and onto the
    // controls it covers. Only the overlay opened last holds them, and this window is the
    // program's only one that Tab walks through.
    Shortcut {
        sequences: ["Tab"]
        context: Qt.ApplicationShortcut
        enabled: trap.holdsKeys
        onActivated: trap.step(true)
    }
    // Shift+Tab comes as Backtab with or without Shift, as the platform reports it; where more
    // than one of these forms matches the key, the press arrives as ambiguous (only one trap
    // holds the keys at a time, so the forms are the only rivals).
    Shortcut {
        sequences: ["Backtab", "Shift+Tab", "Shift+Backtab"]
        context: Qt.ApplicationShortcut
        enabled: trap.holdsKeys
        onActivated: trap.step(false)
        onActivatedAmbiguously: trap.step(false)
    }
    // A pop-up that has the keyboard closes on Escape by its own close policy.
    Shortcut {
        sequences: ["Escape"]
        context: Qt.ApplicationShortcut
        enabled: trap.holdsKeys && (!trap.popup || !trap.area.activeFocus)
        onActivated: trap.dismiss()
    }
}
