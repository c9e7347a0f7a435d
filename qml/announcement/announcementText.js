.pragma library

// The most of an announcement's title that is shown. A title shows on one or two lines cut with
// an ellipsis, yet its whole text is laid out to find the cut: a server's title of many thousand
// characters would stall every row that shows it.
const titleLimit = 200

// The title to show: trimmed, at most titleLimit characters (never half of one), or `fallback`
// when nothing is left.
function shownTitle(title, fallback) {
    let text = title === undefined || title === null ? "" : String(title).trim()
    if (text.length > titleLimit) {
        const code = text.charCodeAt(titleLimit - 1)
        text = text.slice(0, code >= 0xd800 && code <= 0xdbff ? titleLimit - 1 : titleLimit)
    }
    return text !== "" ? text : fallback
}
