.pragma library

// The title to show: `title` as text through `bounded` (richTextSanitizer.title: trimmed, and
// cut to what a row and the dialog lay out at little cost, since a title is laid out whole to
// find where its ellipsis goes), or `fallback` when nothing is left.
function shownTitle(title, fallback, bounded) {
    const text = title === undefined || title === null ? "" : bounded(String(title))
    return text !== "" ? text : fallback
}
