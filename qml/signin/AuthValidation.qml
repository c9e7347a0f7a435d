pragma Singleton
import QtQml

// What the sign-in views judge before they call `auth`: pure functions of the text they are
// given, so a button's enabled state can follow the text while the user types. Every view takes
// its rules from here.
QtObject {
    // A new password (registration, reset): 8 to 64 of these characters, with a letter and a digit.
    readonly property int minPasswordLength: 8
    readonly property int maxPasswordLength: 64
    // What the password fields let the user type.
    readonly property var passwordFieldFilter: /^[A-Za-z0-9!@#$%^&*()_+\-=\[\]{};':"\\|,.<>\/?~]*$/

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

    // A mainland-China mobile number as typed, without "+86": 11 digits, "1" then 3 to 9.
    function validChinaPhone(phone) {
        return /^1[3-9][0-9]{9}$/.test(String(phone))
    }

    function passwordLengthValid(password) {
        const length = String(password).length
        return length >= minPasswordLength && length <= maxPasswordLength
    }
    function passwordHasLetter(password) {
        return /[A-Za-z]/.test(String(password))
    }
    function passwordHasNumber(password) {
        return /[0-9]/.test(String(password))
    }
    function passwordHasValidCharacters(password) {
        const text = String(password)
        return text.length > 0 && passwordFieldFilter.test(text)
    }
    function passwordMeetsRequirements(password) {
        return passwordLengthValid(password) && passwordHasLetter(password)
                && passwordHasNumber(password) && passwordHasValidCharacters(password)
    }
}
