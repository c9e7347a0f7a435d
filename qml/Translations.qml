pragma Singleton
import QtQuick
import Qt.labs.settings
import "storedBoolean.js" as StoredBoolean
import "translations/en.js" as EnglishTexts
import "translations/zh.js" as SimplifiedTexts
import "translations/zhHant.js" as TraditionalTexts

// The one source of user-visible text: language choice and its persistence, key lookup with
// fallback, plan-duration texts and the mapping of back-end failure sentences to text keys. Each
// language's table of texts is a file of its own under translations/.
QtObject {
    id: translations

    property string currentLanguage: "en"
    property bool hasLanguagePreference: false
    property bool _languageInitialized: false

    readonly property url settingsFileLocation: (typeof appInfo !== "undefined" && appInfo
                                                 && appInfo.settingsFileUrl)
                                                ? appInfo.settingsFileUrl : ""

    // The main INI file the back end writes too; without appInfo this falls back to the default store.
    property Settings languageSettings: Settings {
        category: "Language"
        fileName: translations._settingsFilePath()
    }

    // Where earlier releases kept the choice (Qt's default store). Read once at start, never written.
    property Settings legacyLanguageSettings: Settings {
        category: "Language"
    }

    readonly property var supportedLanguages: [
        { "code": "en", "badge": "EN", "label": "English", "nativeLabel": "English" },
        { "code": "zh", "badge": "简中", "label": "简体中文", "nativeLabel": "简体中文" },
        { "code": "zh-Hant", "badge": "繁中", "label": "繁體中文", "nativeLabel": "繁體中文" }
    ]

    readonly property var en: EnglishTexts.texts
    readonly property var zh: SimplifiedTexts.texts
    readonly property var zhHant: TraditionalTexts.texts

    readonly property var errorPhrases: ({
        "user does not exist": "error_user_not_found",
        "user not found": "error_user_not_found",
        "user not exist": "error_user_not_found",
        "user telephone not exist": "error_user_not_found",
        "user telephone exist": "error_user_not_found",
        "user does not found": "error_user_not_found",
        "mobile not bind": "error_user_not_found",
        "invalid email or password": "error_invalid_credentials",
        "invalid credentials": "error_invalid_credentials",
        "user password error": "error_invalid_credentials",
        "password error": "error_invalid_credentials",
        "wrong password": "error_invalid_credentials",
        "incorrect password": "error_invalid_credentials",
        "email or password error": "error_invalid_credentials",
        "account or password error": "error_invalid_credentials",
        "username or password error": "error_invalid_credentials",
        "user email error": "error_invalid_credentials",
        "invalid phone number or password": "error_invalid_phone_credentials",
        "email is a required field": "error_email_required",
        "invalid email": "error_invalid_email",
        "email format error": "error_invalid_email",
        "email is invalid": "error_invalid_email",
        "password is a required field": "error_password_required",
        "code is a required field": "error_code_required",
        "invalid code": "error_invalid_code",
        "code error": "error_invalid_code",
        "invalid verification code": "error_invalid_code",
        "verification code is invalid": "error_invalid_code",
        "verification code expired": "error_code_expired",
        "code expired": "error_code_expired",
        "email already exists": "error_email_taken",
        "email already registered": "error_email_taken",
        "user already exists": "error_email_taken",
        "telephone already exists": "error_phone_taken",
        "telephone exist": "error_phone_taken",
        "telephone already registered": "error_phone_taken",
        "mobile already bind": "error_phone_taken",
        "telephone number error": "error_invalid_phone",
        "invalid phone number": "error_invalid_phone",
        "sms login is not enabled": "error_phone_auth_disabled",
        "telephone login is not enabled": "error_phone_auth_disabled",
        "failed to send code": "error_send_code_failed",
        "failed to send verification code": "error_send_code_failed",
        "failed to reset password": "error_reset_password_failed",
        "login failed": "error_login_failed",
        "registration failed": "error_register_failed",
        "authentication required": "error_auth_required",
        "not logged in": "error_auth_required",
        "authentication expired, please log in again": "error_auth_expired",
        "invalid access": "error_auth_expired",
        "请先登录": "error_auth_expired",
        "请先登陆": "error_auth_expired",
        "session verification temporarily unavailable. please try again": "error_auth_verification",
        "the keyring could not be reached, so your saved sign-in was not restored. it stays saved there": "error_keyring_unreachable",
        "connection timed out": "error_timeout",
        "unable to connect to server": "error_connection",
        "redirect to another origin refused": "error_redirect_refused",
        "server error, please try again later": "error_server",
        "too many requests": "error_rate_limited",
        "failed to fetch current subscriptions": "error_fetch_failed",
        "failed to fetch site config": "error_fetch_failed",
        "failed to fetch subscriptions": "error_fetch_failed",
        "failed to fetch payment methods": "error_fetch_failed",
        "failed to fetch ticket detail": "error_fetch_failed",
        "failed to fetch subscription config": "error_fetch_failed",
        "failed to fetch order status": "error_fetch_failed",
        "failed to calculate order": "error_order_failed",
        "failed to create order": "error_order_failed",
        "failed to checkout": "error_order_failed",
        "missing order number": "error_order_failed",
        "no checkout url in response": "error_checkout_url_missing",
        "failed to create ticket": "error_ticket_failed",
        "failed to create reply": "error_ticket_failed",
        "failed to close ticket": "error_ticket_failed",
        "failed to read ticket image": "ticket_image_read_failed",
        "unsupported ticket image format": "ticket_image_format_unsupported",
        "failed to convert ticket image": "ticket_image_conversion_failed",
        "ticket image exceeds maximum size": "ticket_image_too_large",
        "failed to upload ticket image": "ticket_image_upload_failed",
        "app update url is unavailable": "error_update_url_unavailable",
        "feature not enabled": "free_plan_claim_unavailable",
        "coupon does not exist": "coupon_invalid",
        "coupon not found": "coupon_invalid",
        "invalid coupon": "coupon_invalid",
        "balance payment method is unavailable": "balance_payment_unavailable",
        "store_plan_restricted": "store_plan_restricted",
        "store_plan_verification_required": "store_plan_verification_required",
        "store_plan_unavailable": "store_plan_unavailable",
        "store_catalog_incomplete": "store_catalog_incomplete",
        "system_proxy_requires_android_10": "system_proxy_requires_android_10",
        "system_proxy_unavailable_in_lockdown": "system_proxy_unavailable_in_lockdown",
        "success": "error_unknown"
    })

    readonly property var _trailingMarks: [".", "!", "?", ";", ":", "\u3002", "\uff01", "\uff1f", "\uff1b", "\uff1a"]

    readonly property var _planUnits: ({
        "day": "day", "days": "day", "日": "day", "天": "day",
        "week": "week", "weeks": "week", "周": "week", "週": "week",
        "month": "month", "months": "month", "月": "month",
        "year": "year", "years": "year", "年": "year",
        "hour": "hour", "hours": "hour", "小时": "hour", "小時": "hour",
        "minute": "minute", "minutes": "minute", "分钟": "minute", "分鐘": "minute"
    })

    Component.onCompleted: initializeLanguage()

    onCurrentLanguageChanged: {
        if (_languageInitialized && hasLanguagePreference)
            persistLanguagePreference(currentLanguage)
    }

    function _settingsFilePath() {
        if (typeof appInfo === "undefined" || !appInfo)
            return ""
        if (appInfo.settingsFilePath)
            return String(appInfo.settingsFilePath)
        const url = String(settingsFileLocation)
        return url.startsWith("file://") ? decodeURIComponent(url.substring(7)) : ""
    }

    // Texts only: a key such as "constructor" must not yield a member of the object's prototype.
    function _entry(table, key) {
        const text = table ? table[key] : undefined
        return typeof text === "string" ? text : ""
    }

    function t(key) {
        const name = (key === undefined || key === null) ? "" : String(key)
        // Reading currentLanguage here makes every binding that calls t() follow the language.
        const language = currentLanguage
        const tables = language === "zh" ? [zh, en]
                     : language === "zh-Hant" ? [zhHant, zh, en]
                     : [en]
        for (let i = 0; i < tables.length; ++i) {
            const text = _entry(tables[i], name)
            if (text !== "")
                return text
        }
        return name
    }

    function setLanguagePreference(code) {
        const language = normalizeLanguageCode(code) || "en"
        hasLanguagePreference = true
        currentLanguage = language
        persistLanguagePreference(language)
    }

    function isChineseLanguage(code) {
        const value = String(code || currentLanguage || "")
        return value === "zh" || value.startsWith("zh-")
    }

    function planDuration(quantity, rawUnitTime, language) {
        const count = Number(quantity)
        if (!isFinite(count) || count <= 0)
            return ""
        const rawUnit = (rawUnitTime === undefined || rawUnitTime === null) ? "" : String(rawUnitTime).trim()
        const unitWord = rawUnit.toLowerCase()
        const locale = String(language || currentLanguage || "en").replace(/_/g, "-").toLowerCase()
        let dictionary = en
        if (locale === "zh" || locale.startsWith("zh-"))
            dictionary = /^zh-(hant|tw|hk|mo)(?![a-z0-9_])/.test(locale) ? zhHant : zh
        if (unitWord === "nolimit")
            return _entry(dictionary, "plan_duration_unlimited") || _entry(en, "plan_duration_unlimited")
        const unit = _entry(_planUnits, unitWord)
        if (unit === "")
            return rawUnit === "" ? String(count) : String(count) + " " + rawUnit
        const key = "plan_duration_" + unit + (count === 1 ? "_one" : "_many")
        const text = _entry(dictionary, key) || _entry(en, key)
        return text.replace("%1", String(count))
    }

    function normalizeLanguageCode(code) {
        const value = (code === undefined || code === null) ? "" : String(code)
        for (let i = 0; i < supportedLanguages.length; ++i) {
            if (supportedLanguages[i].code === value)
                return value
        }
        return ""
    }

    // The program's rule for stored booleans (storedBoolean.js), which the store's reading of the
    // same marker follows too; `name` is the key's "Group/key" for the record a refused value leaves.
    function boolSettingValue(value, name) {
        return StoredBoolean.read(value, name || "Language/languagePreferenceSaved", false)
    }

    function systemLanguageCode() {
        const locale = Qt.locale()
        const name = (locale && locale.name) ? String(locale.name) : ""
        const code = name.replace("_", "-").toLowerCase()
        if (code.startsWith("zh")) {
            const traditional = ["tw", "hk", "mo", "hant"].some(part => code.indexOf(part) >= 0)
            return traditional ? "zh-Hant" : "zh"
        }
        return "en"
    }

    function initializeLanguage() {
        let language = normalizeLanguageCode(languageSettings.value("language", ""))
        let marker = boolSettingValue(languageSettings.value("languagePreferenceSaved"),
                                      "Language/languagePreferenceSaved")
        const legacyLanguage = normalizeLanguageCode(legacyLanguageSettings.value("language", ""))
        const legacyMarker = boolSettingValue(legacyLanguageSettings.value("languagePreferenceSaved"),
                                              "Language/languagePreferenceSaved (earlier store)")
        // A legacy choice is taken whole: its marker is never mixed with the main store's.
        if (language === "" && legacyLanguage !== "") {
            language = legacyLanguage
            marker = legacyMarker
        }
        // Old releases stored the language without the marker; only a stored Chinese choice can
        // have come from the user, a bare "en" may be the old implicit default.
        const preference = language !== "" && (marker || language !== "en")
        if (preference)
            hasLanguagePreference = true
        currentLanguage = preference ? language : systemLanguageCode()
        if (preference)
            persistLanguagePreference(currentLanguage)
        _languageInitialized = true
    }

    function persistLanguagePreference(code) {
        const language = normalizeLanguageCode(code) || "en"
        languageSettings.setValue("language", language)
        languageSettings.setValue("languagePreferenceSaved", true)
        languageSettings.sync()
    }

    function normalizedErrorPhrase(raw) {
        let text = (raw === undefined || raw === null) ? "" : String(raw)
        text = text.trim().toLowerCase().replace(/\s+/g, " ")
        while (text.length > 0 && _trailingMarks.indexOf(text.charAt(text.length - 1)) >= 0)
            text = text.substring(0, text.length - 1).trim()
        return text
    }

    function errorKey(raw) {
        if (!raw)
            return "error_unknown"
        const phrase = normalizedErrorPhrase(raw)
        if (phrase.startsWith("user telephone exist") || phrase.startsWith("user telephone not exist"))
            return "error_user_not_found"
        // The transport's refusal of an over-long reply names its bound: "Response body exceeds N bytes".
        if (/^response body exceeds [0-9]+ bytes$/.test(phrase))
            return "error_response_too_large"
        return _entry(errorPhrases, phrase)
    }

    function translateError(raw) {
        const key = errorKey(raw)
        return key !== "" ? t(key) : raw
    }
}
