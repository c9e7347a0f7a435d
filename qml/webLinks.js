.pragma library

// The desktop's opener gets web addresses only: the site, legal and download addresses of the
// information pages come from a downloaded document. The scheme is compared without regard to
// case; anything else (file, javascript, custom schemes) is refused.
function isWebAddress(address) {
    const text = address === undefined || address === null ? "" : String(address).trim()
    const match = /^([A-Za-z][A-Za-z0-9+.-]*):/.exec(text)
    if (!match)
        return false
    const scheme = match[1].toLowerCase()
    return scheme === "http" || scheme === "https"
}

// Hands the address to the desktop's opener, or to `opener` (a function(url) → bool, a test
// hook) when one is given; true only when it answered that it opened it.
function openExternally(address, opener) {
    if (typeof opener === "function")
        return opener(address) === true
    return Qt.openUrlExternally(address) === true
}

// Opens the address in the default browser when it is a web address; true when it did (false
// also when nothing on the desktop could open it).
function openWebAddress(address, opener) {
    if (!isWebAddress(address))
        return false
    return openExternally(String(address).trim(), opener)
}
