pragma Singleton
import QtQml

// What the sign-in views judge before they call `auth`: pure functions of the text they are
// given, so a button's enabled state can follow the text while the user types.
QtObject {
    // Removes leading and trailing white space only; case and inner characters stay.
    function normalizedEmail(email) {
        return (email === undefined || email === null) ? "" : String(email).trim()
    }

    function validEmailAddress(email) {
        const value = normalizedEmail(email)
        if (value.length < 6 || value.length > 254 || /\s/.test(value))
            return false
        const pieces = value.split("@")
        if (pieces.length !== 2)
            return false
        const local = pieces[0]
        const domain = pieces[1].toLowerCase()
        if (local.length === 0 || local.length > 64 || domain.length === 0 || domain.length > 253)
            return false
        if (local.startsWith(".") || local.endsWith(".") || local.indexOf("..") >= 0)
            return false
        if (!/^[A-Za-z0-9.!#$%&'*+\/=?^_{|}~-]+$/.test(local))
            return false
        if (domain.indexOf(".") < 0 || domain.indexOf("..") >= 0 || !/^[A-Za-z0-9.-]+$/.test(domain))
            return false
        const labels = domain.split(".")
        for (let i = 0; i < labels.length; ++i) {
            const label = labels[i]
            if (label.length === 0 || label.length > 63 || label.startsWith("-") || label.endsWith("-"))
                return false
        }
        return /^[A-Za-z]{2,63}$/.test(labels[labels.length - 1])
    }

    // Registration refuses sub-addressing and dotted aliases in the local part; validity is
    // tested separately, before this.
    function registerEmailAliasAllowed(email) {
        const value = normalizedEmail(email)
        const at = value.indexOf("@")
        const local = at >= 0 ? value.substring(0, at) : value
        return local.indexOf("+") < 0 && local.indexOf(".") < 0
    }
}
