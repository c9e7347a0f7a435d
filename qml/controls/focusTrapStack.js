.pragma library

// The focus traps of the engine (FocusTrap), and the open ones in the order they opened: only
// the overlay opened last holds the keyboard, so an overlay opened over another (the side menu
// over the route picker, a dialog over either) takes it from the one beneath until it closes.
//
// The pages' main controls (FocusHome), and the control waiting for the keyboard: a control that
// is disabled while it has the keyboard, or while an overlay it opened has it, takes it back
// once enabled again (with its ring if it had it). Meanwhile the main control of its page (an
// overlay's initial focus) holds the keyboard, ringed, when the control had its ring; else the
// keys rest on the page (the overlay) itself, where no key acts and Tab goes on into it. Qt
// alone sends the keyboard of a disabled control to no control at all, so Tab starts again at
// the window's first control, and gives it back later without the ring.

const traps = []
const openTraps = []
const homes = []
// The trap that closed last.
let lastClosed = null
// Per window, the item that had the keyboard last: { win, item, ringed, stop }.
const windows = []
// A control that lost the keyboard by being disabled, to be judged once the change is over.
let disabledHolder = null
// The control waiting to take the keyboard back: { win, item, reason, restingOn }.
let awaited = null

function removeFrom(list, trap) {
    const index = list.indexOf(trap)
    if (index >= 0)
        list.splice(index, 1)
}

function updateTop() {
    const top = openTraps.length > 0 ? openTraps[openTraps.length - 1] : null
    for (let i = 0; i < openTraps.length; ++i)
        openTraps[i].onTop = openTraps[i] === top
}

function contains(outer, item) {
    for (let up = item; up; up = up.parent) {
        if (up === outer)
            return true
    }
    return false
}

// Can take the keyboard now: shown, enabled and in the window.
function usable(item, win) {
    return !!item && !!win && item.visible && item.enabled && contains(win.contentItem, item)
}

// Shown and in the window, only disabled: it can take the keyboard again once enabled.
function disabledOnly(item, win) {
    return !!item && !!win && item.visible && !item.enabled && contains(win.contentItem, item)
}

// Whether `item`, holding the keyboard, shows it: a control's ring for a key, or the ring of one
// that a click never focuses (it draws it whenever it has the keyboard).
function showsRing(item) {
    return item.visualFocus === undefined || item.visualFocus === true
}

function focusOn(item, reason) {
    // Cleared first: a control that kept its focus in its scope would take the keyboard back
    // with the reason it had (ring or none).
    item.focus = false
    item.forceActiveFocus(reason)
}

function register(trap) {
    if (traps.indexOf(trap) < 0)
        traps.push(trap)
}

function unregister(trap) {
    if (lastClosed === trap)
        lastClosed = null
    removeFrom(traps, trap)
    removeFrom(openTraps, trap)
    updateTop()
}

function opened(trap) {
    removeFrom(openTraps, trap)
    openTraps.push(trap)
    updateTop()
}

function closed(trap) {
    lastClosed = trap
    removeFrom(openTraps, trap)
    trap.onTop = false
    updateTop()
}

// The pop-up on its way out (the one opened last), else the trap that closed last, or null.
function lastLeft() {
    for (let i = openTraps.length - 1; i >= 0; --i) {
        if (openTraps[i].leaving)
            return openTraps[i]
    }
    return lastClosed
}

// The trap of the innermost overlay that holds `item`, or null.
function trapHolding(item) {
    for (let up = item; up; up = up.parent) {
        for (let i = 0; i < traps.length; ++i) {
            if (traps[i].area === up)
                return traps[i]
        }
    }
    return null
}

function registerHome(home) {
    if (homes.indexOf(home) < 0)
        homes.push(home)
}

function unregisterHome(home) {
    removeFrom(homes, home)
}

// How deep `item` lies under `root` with itself and every item between them shown, else -1.
function shownDepth(item, root) {
    let depth = 0
    for (let up = item; up; up = up.parent, ++depth) {
        if (!up.visible)
            return -1
        if (up === root)
            return depth
    }
    return -1
}

// The home for `item` among those shown under `root`: the innermost whose page holds it, else
// the innermost shown (the page in view, for a control outside every page), or null.
function homeFor(item, root) {
    let holding = null
    let holdingDepth = -1
    let inView = null
    let inViewDepth = -1
    for (let i = 0; i < homes.length; ++i) {
        const page = homes[i].parent
        const depth = page ? shownDepth(homes[i], root) : -1
        if (depth < 0)
            continue
        if (contains(page, item)) {
            if (depth > holdingDepth) {
                holding = homes[i]
                holdingDepth = depth
            }
        } else if (depth > inViewDepth) {
            inView = homes[i]
            inViewDepth = depth
        }
    }
    return holding || inView
}

// Where the keyboard goes in place of `item` ({ item, reason } or { rest: trap }): the main
// control of the open overlay or the page that holds it, with the ring, when `withRing`; else
// the keys rest on that overlay or page (its FocusHome); { item: null } where there is none.
function placeFor(item, win, withRing) {
    const holder = trapHolding(item)
    if (holder && holder.open) {
        const main = holder.initialFocus
        if (withRing && usable(main, win) && holder.holds(main))
            return { item: main, reason: Qt.TabFocusReason }
        return { item: holder.area, rest: holder }
    }
    const home = homeFor(item, win.contentItem)
    if (home && withRing && usable(home.control, win))
        return { item: home.control, reason: Qt.TabFocusReason }
    if (home && usable(home, win))
        return { item: home, reason: Qt.OtherFocusReason }
    return { item: null }
}

function putKeyboard(place) {
    if (place.rest)
        place.rest.restOnArea()
    else if (place.item)
        focusOn(place.item, place.reason)
}

// The keyboard is still where it was put for the awaited control, or nowhere (a scope that Qt
// gave it to).
function keyboardStill(win, focused, waiting) {
    return !focused || focused === waiting.restingOn || focused === waiting.item
            || contains(focused, waiting.item)
}

function stopAwaiting() {
    const waiting = awaited
    awaited = null
    if (waiting && waiting.item && waiting.item.enabledChanged)
        waiting.item.enabledChanged.disconnect(enabledAgain)
}

function enabledAgain() {
    const waiting = awaited
    if (!waiting || !waiting.item || !waiting.item.enabled)
        return
    stopAwaiting()
    const win = waiting.win
    if (usable(waiting.item, win) && keyboardStill(win, win.activeFocusItem, waiting))
        focusOn(waiting.item, waiting.reason)
}

// `item` (disabled) takes the keyboard back with `reason` once enabled, if the keyboard is then
// still on `restingOn` (or nowhere).
function awaitEnabled(win, item, reason, restingOn) {
    stopAwaiting()
    awaited = { win: win, item: item, reason: reason, restingOn: restingOn }
    item.enabledChanged.connect(enabledAgain)
}

function watchOf(win) {
    for (let i = windows.length - 1; i >= 0; --i) {
        if (windows[i].win === win)
            return windows[i]
        // A window destroyed since.
        if (!windows[i].win)
            windows.splice(i, 1)
    }
    const watch = { win: win, item: null, ringed: false, stop: false }
    windows.push(watch)
    return watch
}

// The keyboard moved in `win` (FocusHome reports it). A control that lost it by being disabled
// is noted; true when one was, for settleDisabledHolder() once the change is over. Text fields
// are left to Qt: a disabled field gets the keyboard back by itself, its caret showing it.
function focusMoved(win, takesText) {
    const watch = watchOf(win)
    const now = win.activeFocusItem
    const before = watch.item
    if (now === before)
        return false
    const beforeRinged = watch.ringed
    const beforeStop = watch.stop
    watch.item = now
    watch.ringed = !!now && showsRing(now)
    watch.stop = !!now && now.activeFocusOnTab
    if (awaited && awaited.win === win && !keyboardStill(win, now, awaited))
        stopAwaiting()
    // Qt hands the keyboard of a disabled control to the scope that holds it.
    if (!before || !beforeStop || !disabledOnly(before, win) || (now && !contains(now, before))
            || takesText(before))
        return false
    disabledHolder = { win: win, item: before, ringed: beforeRinged }
    return true
}

function settleDisabledHolder() {
    const held = disabledHolder
    disabledHolder = null
    if (!held || !held.item)
        return
    const win = held.win
    const focused = win.activeFocusItem
    if (!disabledOnly(held.item, win) || (focused && !contains(focused, held.item)))
        return
    // A control of an overlay that closed: its trap gives the keyboard back.
    const holder = trapHolding(held.item)
    if (holder && !holder.open)
        return
    const place = placeFor(held.item, win, held.ringed)
    putKeyboard(place)
    awaitEnabled(win, held.item, held.ringed ? Qt.TabFocusReason : Qt.OtherFocusReason,
                 place.item)
}
