// The support-chat link: pure functions, tested by tables through the support page.
.pragma library

// One query value, encoded as a URI component (upper-case hex digits), with every "%40" turned
// back into "@": the chat page rejects an e-mail address whose "@" arrives escaped. A lone
// surrogate, which the URI encoder refuses with an exception, is sent as U+FFFD.
function crispParam(value) {
    const text = (value === undefined || value === null) ? "" : String(value)
    let wellFormed = ""
    for (let i = 0; i < text.length; ++i) {
        const unit = text.charCodeAt(i)
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const next = i + 1 < text.length ? text.charCodeAt(i + 1) : 0
            if (next >= 0xDC00 && next <= 0xDFFF) {
                wellFormed += text.charAt(i) + text.charAt(i + 1)
                ++i
            } else {
                wellFormed += "\uFFFD"
            }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            wellFormed += "\uFFFD"
        } else {
            wellFormed += text.charAt(i)
        }
    }
    return encodeURIComponent(wellFormed).replace(/%40/g, "@")
}

function trimmedText(value) {
    return (value === undefined || value === null) ? "" : String(value).trim()
}

// The chat link for `baseUrl` (which ends in the site id's query item). `account` holds the
// signed-in account's `email`, `telephone` and `userId`, or is null while signed out, so that no
// field of an earlier account can reach the link; `appName` and `appVersion` go into the nickname.
function buildSupportChatUrl(baseUrl, account, appName, appVersion) {
    let url = String(baseUrl)
    const append = function (key, value) { url += "&" + key + "=" + crispParam(value) }

    const signedIn = account !== null && account !== undefined
    const telephone = signedIn ? trimmedText(account.telephone) : ""
    let email = signedIn ? trimmedText(account.email) : ""
    if (email.indexOf("@") <= 0)
        email = ""

    if (email !== "")
        append("user_email", email)
    // A national number of the +86 area, prefixed even when it carries a country code already.
    if (telephone !== "")
        append("user_phone", "+86" + telephone)

    const parts = []
    const name = trimmedText(appName)
    if (name !== "")
        parts.push("Source: " + name)
    const userId = signedIn ? trimmedText(account.userId) : ""
    if (userId !== "")
        parts.push("User ID: " + userId)
    if (!signedIn)
        parts.push("Status: Not logged in")
    const version = trimmedText(appVersion)
    if (version !== "")
        parts.push("Version: " + version)
    if (parts.length > 0)
        append("user_nickname", parts.join(" | "))
    return url
}
