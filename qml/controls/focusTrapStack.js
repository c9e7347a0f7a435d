.pragma library

// The focus traps of the engine (FocusTrap), and the open ones in the order they opened: only
// the overlay opened last holds the keyboard, so an overlay opened over another (the side menu
// over the route picker, a dialog over either) takes it from the one beneath until it closes.

const traps = []
const openTraps = []
// The trap that closed last.
let lastClosed = null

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
