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
