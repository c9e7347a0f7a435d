import QtQuick
import QtTest
import appclient

TestCase {
    name: "Translations"

    // Counts evaluations without being a dependency of the binding (mutating a field notifies nothing).
    property var okEvaluations: ({ "count": 0 })

    Text {
        id: okLabel
        text: { okEvaluations.count += 1; return Translations.t("ok") }
    }

    // Maps compared as text with sorted keys, so a failure shows both sides.
    function json(map) {
        const sorted = {}
        for (const key of Object.keys(map || {}).sort())
            sorted[key] = map[key]
        return JSON.stringify(sorted)
    }

    function expectedText(language, key) {
        const tables = language === "zh" ? [Translations.zh, Translations.en]
                     : language === "zh-Hant" ? [Translations.zhHant, Translations.zh, Translations.en]
                     : [Translations.en]
        for (let i = 0; i < tables.length; ++i) {
            if (tables[i][key])
                return tables[i][key]
        }
        return key
    }

    function test_lookupFallsBackToTheKey() {
        compare(Translations.t("ok"), "OK")
        compare(Translations.t(""), "")
        compare(Translations.t(undefined), "")
        compare(Translations.t("no_such_key"), "no_such_key")
        compare(Translations.t("OK"), "OK")
        // Names of the object prototype are not entries.
        compare(Translations.t("constructor"), "constructor")
        compare(Translations.t("toString"), "toString")
        compare(Translations.t("unlimited"), "unlimited")
        compare(Translations.t("total"), "Total: ")
    }

    function test_boundTextFollowsLanguageAndChoiceIsStored() {
        const path = appInfo.settingsFilePath
        Translations.setLanguagePreference("en")
        const before = okEvaluations.count
        Translations.setLanguagePreference("zh-Hant")
        compare(Translations.currentLanguage, "zh-Hant")
        verify(okEvaluations.count > before, "the binding was not evaluated again")
        compare(okLabel.text, expectedText("zh-Hant", "ok"))
        // A key the Chinese tables may lack still shows English under zh-Hant.
        compare(Translations.t("login_network_notice"), expectedText("zh-Hant", "login_network_notice"))
        compare(json(testHarness.readSettings(path, "Language")), json({ "language": "zh-Hant", "languagePreferenceSaved": "true" }))

        const afterChinese = okEvaluations.count
        Translations.setLanguagePreference("xx")
        compare(Translations.currentLanguage, "en")
        verify(okEvaluations.count > afterChinese)
        compare(okLabel.text, "OK")
        verify(Translations.hasLanguagePreference)
        compare(json(testHarness.readSettings(path, "Language")), json({ "language": "en", "languagePreferenceSaved": "true" }))

        Translations.setLanguagePreference("zh")
        compare(Translations.currentLanguage, "zh")
        compare(okLabel.text, expectedText("zh", "ok"))
        compare(testHarness.readSettings(path, "Language").language, "zh")
        Translations.setLanguagePreference("en")
        compare(okLabel.text, "OK")
    }

    function test_supportedLanguages() {
        compare(Translations.supportedLanguages, [
            { "code": "en", "badge": "EN", "label": "English", "nativeLabel": "English" },
            { "code": "zh", "badge": "简中", "label": "简体中文", "nativeLabel": "简体中文" },
            { "code": "zh-Hant", "badge": "繁中", "label": "繁體中文", "nativeLabel": "繁體中文" }
        ])
    }

    function test_languageCodes_data() {
        return [
            { tag: "en", code: "en", normalized: "en", chinese: false },
            { tag: "zh", code: "zh", normalized: "zh", chinese: true },
            { tag: "zh-Hant", code: "zh-Hant", normalized: "zh-Hant", chinese: true },
            { tag: "zh-hant", code: "zh-hant", normalized: "", chinese: true },
            { tag: "zh-CN", code: "zh-CN", normalized: "", chinese: true },
            { tag: "zh_CN", code: "zh_CN", normalized: "", chinese: false },
            { tag: "ZH", code: "ZH", normalized: "", chinese: false },
            { tag: "zhx", code: "zhx", normalized: "", chinese: false },
            { tag: "number", code: 5, normalized: "", chinese: false }
        ]
    }

    function test_languageCodes(row) {
        compare(Translations.normalizeLanguageCode(row.code), row.normalized)
        compare(Translations.isChineseLanguage(row.code), row.chinese)
    }

    function test_isChineseLanguageFollowsCurrentLanguage() {
        Translations.setLanguagePreference("zh-Hant")
        verify(Translations.isChineseLanguage())
        Translations.setLanguagePreference("en")
        verify(!Translations.isChineseLanguage())
        compare(Translations.normalizeLanguageCode(undefined), "")
    }

    function test_boolSettingValue_data() {
        return [
            { tag: "true", value: true, expected: true },
            { tag: "text true", value: "true", expected: true },
            { tag: "1", value: 1, expected: true },
            { tag: "text 1", value: "1", expected: true },
            { tag: "text True", value: "True", expected: true },
            { tag: "text FALSE", value: "FALSE", expected: false },
            { tag: "text 0", value: "0", expected: false },
            { tag: "yes", value: "yes", expected: false },
            { tag: "2", value: 2, expected: false },
            { tag: "false", value: false, expected: false },
            { tag: "absent", value: undefined, expected: false }
        ]
    }

    function test_boolSettingValue(row) {
        compare(Translations.boolSettingValue(row.value), row.expected)
    }

    function test_planDuration_data() {
        return [
            { tag: "one month", quantity: 1, unit: "Month", language: "en", expected: "1 Month" },
            { tag: "months with blanks", quantity: 12, unit: "  months ", language: "en", expected: "12 Months" },
            { tag: "numeric text", quantity: "3", unit: "days", language: "en", expected: "3 Days" },
            { tag: "fraction takes many", quantity: 1.5, unit: "days", language: "en", expected: "1.5 Days" },
            { tag: "half takes many", quantity: 0.5, unit: "hour", language: "en", expected: "0.5 Hours" },
            { tag: "Chinese unit word", quantity: 1, unit: "年", language: "en", expected: "1 Year" },
            { tag: "week", quantity: 2, unit: "週", language: "en", expected: "2 Weeks" },
            { tag: "minute", quantity: 1, unit: "分钟", language: "en", expected: "1 Minute" },
            { tag: "nolimit any case", quantity: 5, unit: "NoLimit", language: "en", expected: "No Expiry" },
            { tag: "nolimit needs a quantity", quantity: 0, unit: "nolimit", language: "en", expected: "" },
            { tag: "zero", quantity: 0, unit: "month", language: "en", expected: "" },
            { tag: "negative", quantity: -1, unit: "month", language: "en", expected: "" },
            { tag: "not a number", quantity: "abc", unit: "month", language: "en", expected: "" },
            { tag: "infinite", quantity: Infinity, unit: "month", language: "en", expected: "" },
            { tag: "absent", quantity: undefined, unit: "month", language: "en", expected: "" },
            { tag: "unknown unit keeps its word", quantity: 3, unit: " Fortnight ", language: "en", expected: "3 Fortnight" },
            { tag: "empty unit", quantity: 3, unit: "", language: "en", expected: "3" },
            { tag: "prototype name as unit", quantity: 2, unit: "constructor", language: "en", expected: "2 constructor" },
            { tag: "no unit", quantity: 2.5, unit: undefined, language: "en", expected: "2.5" }
        ]
    }

    function test_planDuration(row) {
        compare(Translations.planDuration(row.quantity, row.unit, row.language), row.expected)
    }

    function test_planDurationTable_data() {
        // The table is chosen by the locale; a table without the entry gives the English text.
        return [
            { tag: "zh-Hant", language: "zh-Hant", table: "zhHant" },
            { tag: "zh_TW", language: "zh_TW", table: "zhHant" },
            { tag: "zh-hk", language: "zh-hk", table: "zhHant" },
            { tag: "zh-hant-tw", language: "zh-hant-tw", table: "zhHant" },
            { tag: "zh-MO", language: "zh-MO", table: "zhHant" },
            { tag: "zh-hans-hk", language: "zh-hans-hk", table: "zh" },
            { tag: "zh-hantx", language: "zh-hantx", table: "zh" },
            { tag: "zh-cn", language: "zh-cn", table: "zh" },
            { tag: "zh", language: "zh", table: "zh" },
            { tag: "zhx is not Chinese", language: "zhx", table: "en" },
            { tag: "fr", language: "fr", table: "en" }
        ]
    }

    function test_planDurationTable(row) {
        const table = Translations[row.table]
        const many = (table.plan_duration_month_many || Translations.en.plan_duration_month_many)
        compare(Translations.planDuration(12, " months ", row.language), many.replace("%1", "12"))
        const unlimited = table.plan_duration_unlimited || Translations.en.plan_duration_unlimited
        compare(Translations.planDuration(1, "nolimit", row.language), unlimited)
    }

    function test_planDurationUsesCurrentLanguageWithoutArgument() {
        Translations.setLanguagePreference("en")
        compare(Translations.planDuration(1, "week"), "1 Week")
        compare(Translations.planDuration(1, "week", ""), "1 Week")
    }

    function test_errorKey_data() {
        return [
            { tag: "case, blanks and marks", raw: "  CONNECTION   timed   OUT !!", key: "error_timeout" },
            { tag: "trailing blank, ! and ?", raw: "Connection timed out !?", key: "error_timeout" },
            { tag: "tab and newline", raw: "connection\ttimed\nout", key: "error_timeout" },
            { tag: "full stop", raw: "Login failed.", key: "error_login_failed" },
            { tag: "full-width full stop", raw: "Login failed\u3002", key: "error_login_failed" },
            { tag: "full-width marks", raw: "Login failed\uff01\uff1f\uff1b\uff1a", key: "error_login_failed" },
            { tag: "inner full stop stays", raw: "Session verification temporarily unavailable. Please try again.", key: "error_auth_verification" },
            { tag: "inner comma stays", raw: "Authentication expired, please log in again", key: "error_auth_expired" },
            { tag: "user telephone exist", raw: "user telephone exist", key: "error_user_not_found" },
            { tag: "over-long reply", raw: "Response body exceeds 8388608 bytes", key: "error_response_too_large" },
            { tag: "over-long reply, other bound", raw: "Response body exceeds 33554432 bytes", key: "error_response_too_large" },
            { tag: "refused redirect", raw: "Redirect to another origin refused", key: "error_redirect_refused" },
            { tag: "user telephone exist prefix", raw: "user telephone exist 123", key: "error_user_not_found" },
            { tag: "user telephone not exist prefix", raw: "User Telephone Not Exist: 138", key: "error_user_not_found" },
            { tag: "telephone exist", raw: "telephone exist", key: "error_phone_taken" },
            { tag: "mobile not bind", raw: "mobile not bind", key: "error_user_not_found" },
            { tag: "Chinese sign-in phrase", raw: "请先登录", key: "error_auth_expired" },
            { tag: "other Chinese sign-in phrase", raw: "请先登陆！", key: "error_auth_expired" },
            { tag: "invalid access", raw: "Invalid access", key: "error_auth_expired" },
            { tag: "success", raw: "success", key: "error_unknown" },
            { tag: "reason code", raw: "store_plan_unavailable", key: "store_plan_unavailable" },
            { tag: "not logged in", raw: "Not logged in", key: "error_auth_required" },
            { tag: "ticket image", raw: "Ticket image exceeds maximum size.", key: "ticket_image_too_large" },
            { tag: "unknown sentence", raw: "Failed to fetch announcements", key: "" },
            { tag: "whole phrases only", raw: "connection timed out again", key: "" },
            { tag: "inner punctuation matters", raw: "Authentication expired please log in again", key: "" },
            { tag: "prototype name", raw: "constructor", key: "" },
            { tag: "blanks only", raw: "   ", key: "" },
            { tag: "marks only", raw: " ?! ", key: "" },
            { tag: "empty", raw: "", key: "error_unknown" },
            { tag: "absent", raw: undefined, key: "error_unknown" },
            { tag: "null", raw: null, key: "error_unknown" },
            { tag: "zero", raw: 0, key: "error_unknown" },
            { tag: "false", raw: false, key: "error_unknown" }
        ]
    }

    function test_errorKey(row) {
        compare(Translations.errorKey(row.raw), row.key)
    }

    function test_normalizedErrorPhrase() {
        compare(Translations.normalizedErrorPhrase("  CONNECTION   timed   OUT !!"), "connection timed out")
        compare(Translations.normalizedErrorPhrase("A . !"), "a")
        compare(Translations.normalizedErrorPhrase("\u3000Login\u00a0failed\u3002 "), "login failed")
        compare(Translations.normalizedErrorPhrase(42), "42")
        compare(Translations.normalizedErrorPhrase(undefined), "")
    }

    function test_translateError() {
        Translations.setLanguagePreference("en")
        compare(Translations.translateError("Connection timed out!"), "Connection timed out")
        compare(Translations.translateError("Login failed."), "Login failed")
        compare(Translations.translateError("success"), "Something went wrong. Please try again.")
        compare(Translations.translateError(""), "Something went wrong. Please try again.")
        compare(Translations.translateError(undefined), "Something went wrong. Please try again.")
        compare(Translations.translateError("store_plan_unavailable"),
                "This plan or duration is unavailable. Refresh this page and try again.")
        // Not recognised: shown exactly as it came.
        compare(Translations.translateError("Failed to fetch announcements"), "Failed to fetch announcements")
        compare(Translations.translateError("  Weird   Failure!! "), "  Weird   Failure!! ")
        compare(Translations.translateError(" ?! "), " ?! ")

        Translations.setLanguagePreference("zh")
        compare(Translations.translateError("Too many requests"), expectedText("zh", "error_rate_limited"))
        compare(Translations.translateError("Failed to fetch announcements"), "Failed to fetch announcements")
        Translations.setLanguagePreference("en")
    }

    function test_filledTexts() {
        compare(Translations.t("password_requirement_length").arg(8).arg(64), "8 to 64 characters")
        compare(Translations.t("tunnel_off_description").arg(1080), "HTTP/SOCKS at 127.0.0.1:1080, no admin needed.")
        compare(Translations.t("lan_sharing_on_description").arg(1080), "Expose HTTP/SOCKS on 0.0.0.0:1080.")
        compare(Translations.t("connected_status_with_route").arg(Translations.t("auto_free_route")), "Connected - Free Route")
        compare(Translations.t("free_plan_claim_wait_hours").arg(1).arg(2), "You can claim again in 1h 2m.")
        compare(Translations.t("traffic_remaining_percent").arg("—"), "— remaining")
        compare(Translations.t("device_limit_summary").arg(3), "Allows up to 3 devices")
    }
}
