// The hero backdrop's motion in whole pixels, tested by tables without the page.
//
// A moving coordinate is { base, amplitude, halfCycleMs }: its value at t ms after the backdrop
// was made is base + amplitude * wave(t, halfCycleMs). It is drawn at a whole pixel within
// `tolerance` of that value, and moved only when the value would leave it: each move goes to the
// whole pixel that stays within reach longest, so a frame is drawn about every two pixels of
// travel of the fastest coordinate, never for a fraction of one.
.pragma library

// (1 - cos(pi * t / D)) / 2: from 0 up to 1 in D ms and back down in the next D.
function wave(t, halfCycleMs) {
    return (1 - Math.cos(Math.PI * t / halfCycleMs)) / 2
}

function valueAt(coordinate, t) {
    return coordinate.base + coordinate.amplitude * wave(t, coordinate.halfCycleMs)
}

// The first time from t on when the coordinate's value is `tolerance` or more away from `drawn`
// (Infinity when it never will be).
function leaveTime(coordinate, t, drawn, tolerance) {
    const half = coordinate.halfCycleMs
    if (Math.abs(valueAt(coordinate, t) - drawn) >= tolerance)
        return t
    let start = t
    // Each half cycle is monotonic; the value leaves in the current one or turns and leaves on
    // the other side in the next.
    for (let i = 0; i < 3; ++i) {
        const k = Math.floor(start / half)
        const end = (k + 1) * half
        const waveRises = k % 2 === 0
        const increasing = waveRises === (coordinate.amplitude > 0)
        const bound = increasing ? drawn + tolerance : drawn - tolerance
        const endValue = valueAt(coordinate, end)
        if (increasing ? endValue >= bound : endValue <= bound) {
            const w = Math.min(1, Math.max(0, (bound - coordinate.base) / coordinate.amplitude))
            const phase = waveRises ? Math.acos(1 - 2 * w) : Math.acos(2 * w - 1)
            return Math.max(start, k * half + half * phase / Math.PI)
        }
        start = end
    }
    return Infinity
}

// The whole pixel to draw the coordinate at, at time t: of those within `tolerance` of its value,
// the one it stays within reach of longest; `drawn` (the pixel drawn now) when none lasts longer.
function snapped(coordinate, t, drawn, tolerance) {
    const value = valueAt(coordinate, t)
    let best = Math.round(value)
    let bestUntil = -Infinity
    const candidates = [drawn, Math.floor(value), Math.ceil(value)]
    for (let i = 0; i < candidates.length; ++i) {
        const pixel = candidates[i]
        if (!Number.isInteger(pixel) || Math.abs(pixel - value) >= tolerance)
            continue
        const until = leaveTime(coordinate, t, pixel, tolerance)
        if (until > bestUntil) {
            best = pixel
            bestUntil = until
        }
    }
    return best
}
