import QtQuick
import QtTest
import appclient

// The text tables against the committed catalogue fixture: key set and order, the fixed English
// texts, every key that is built at run time or handed over by the back end, the error-phrase
// table, and placeholders. Both Chinese tables are held to the same key set and rules.
TestCase {
    name: "TranslationTables"

    property var expected: null

    function initTestCase() {
        const folder = testHarness.fixturesDir() + "/translations/"
        const text = testHarness.readTextFile(folder + "en-expected.json")
        // The fixed English texts are a file of their own.
        const texts = testHarness.readTextFile(folder + "en-expected-texts.json")
        verify(text.length > 0 && texts.length > 0, "fixture missing")
        expected = JSON.parse(text)
        expected.texts = JSON.parse(texts)
    }

    function placeholders(text) {
        return (String(text).match(/%[0-9]+/g) || [])
    }

    function test_englishKeysInDeclaredOrder() {
        const keys = Object.keys(Translations.en)
        compare(keys.length, 445)
        compare(keys, expected.keys)
        for (let i = 0; i < keys.length; ++i)
            verify(/^[a-z0-9_]+$/.test(keys[i]), keys[i])
    }

    function test_fixedEnglishTextsAreExact() {
        const wrong = []
        for (const key in expected.texts) {
            if (Translations.en[key] !== expected.texts[key])
                wrong.push(key + ": " + JSON.stringify(Translations.en[key]))
        }
        compare(wrong, [])
    }

    function test_englishTextsArePlain() {
        const wrong = []
        for (const key in Translations.en) {
            const text = Translations.en[key]
            const endsInBlank = expected.textsEndingInBlank.indexOf(key) >= 0
            if (typeof text !== "string" || text.length === 0 || /[\n\r\t]/.test(text)
                    || /^\s/.test(text) || /\s$/.test(text) !== endsInBlank || /<[a-z\/]/i.test(text))
                wrong.push(key)
        }
        compare(wrong, [])
    }

    function test_onlyTheListedKeysShareAText() {
        const byText = {}
        for (const key in Translations.en) {
            const text = Translations.en[key]
            byText[text] = (byText[text] || []).concat([key])
        }
        const shared = []
        for (const text in byText) {
            if (byText[text].length > 1)
                shared.push(byText[text])
        }
        compare(JSON.stringify(shared), JSON.stringify(expected.sharedTexts))
    }

    function test_percentSignOnlyInPlaceholdersOrListedTexts() {
        const plain = []
        for (const key in Translations.en) {
            if (/%(?![12])/.test(Translations.en[key]))
                plain.push(key)
        }
        compare(plain.sort(), expected.plainPercentKeys.slice().sort())
    }

    // The refusal of an installation tunnel mode cannot use says what is needed and the way on:
    // the Local Proxy choice of the Tunnel Mode setting, in each table's own words for them.
    function test_untrustedInstallationNamesTheWayOn() {
        for (const table of [Translations.en, Translations.zh, Translations.zhHant]) {
            const text = table["tunnel_installation_untrusted"]
            for (const key of ["settings", "tunnel", "tunnel_off"])
                verify(text.indexOf(table[key]) >= 0, key + " missing in: " + text)
        }
        verify(Translations.zh["tunnel_installation_untrusted"].indexOf("安装本程序") >= 0)
        verify(Translations.zhHant["tunnel_installation_untrusted"].indexOf("安裝本程式") >= 0)
    }

    function test_runtimeKeysPresent() {
        const missing = []
        for (const group in expected.runtimeKeys) {
            const keys = expected.runtimeKeys[group]
            for (let i = 0; i < keys.length; ++i) {
                if (!Translations.en[keys[i]])
                    missing.push(group + ": " + keys[i])
            }
        }
        compare(missing, [])
        // What the views build: a tier, an issue pair, a plan duration.
        compare(Translations.t("subscription_tier_" + "vip_trial"), "VIP Trial")
        compare(Translations.t("subscription_changed" + "_title"), "Subscription updated")
        compare(Translations.t("subscription_tier_gold"), "subscription_tier_gold")
    }

    function test_errorPhrasesAsTabled() {
        compare(Object.keys(Translations.errorPhrases).length, 92)
        compare(Translations.errorPhrases, expected.errorPhrases)
        const targets = {}
        for (const phrase in Translations.errorPhrases) {
            const key = Translations.errorPhrases[phrase]
            targets[key] = true
            compare(Translations.normalizedErrorPhrase(phrase), phrase, "phrase not in normal form")
            compare(Translations.errorKey(phrase), key, phrase)
        }
        compare(Object.keys(targets).length, 46)
        for (const key in targets)
            verify(Translations.en[key], "no English entry for " + key)
    }

    function test_englishPlaceholders() {
        let withPlaceholders = 0
        const twoPlaceholders = []
        const wrong = []
        for (const key in Translations.en) {
            const found = placeholders(Translations.en[key])
            if (found.length === 0)
                continue
            ++withPlaceholders
            if (found.length === 2 && found[0] === "%1" && found[1] === "%2")
                twoPlaceholders.push(key)
            else if (found.length !== 1 || found[0] !== "%1")
                wrong.push(key)
        }
        compare(wrong, [])
        compare(withPlaceholders, expected.placeholderTextCount)
        compare(twoPlaceholders, expected.twoPlaceholderKeys)
        // The twelve plan-duration texts take the count; the unlimited one takes nothing.
        for (const key of expected.runtimeKeys.planDuration)
            compare(placeholders(Translations.en[key]).length, key === "plan_duration_unlimited" ? 0 : 1, key)
    }

    function test_chineseTable_data() {
        return [ { tag: "zh", table: "zh", language: "zh" },
                 { tag: "zhHant", table: "zhHant", language: "zh-Hant" } ]
    }

    function cleanup() {
        Translations.currentLanguage = "en"
    }

    // Each Chinese table holds the English keys in the English order and no other, so an empty or
    // partial table fails here instead of showing English through the fallback.
    function test_chineseTable(row) {
        const table = Translations[row.table]
        verify(table !== undefined && table !== null)
        const keys = Object.keys(Translations.en)
        compare(Object.keys(table), keys)
        const wrong = []
        for (const key of keys) {
            const text = table[key]
            if (typeof text !== "string" || text.length === 0 || /[\n\r\t]/.test(text)
                    || /^\s|\s$|\s\s/.test(text) || /<[a-z\/]/i.test(text)
                    || JSON.stringify(placeholders(text)) !== JSON.stringify(placeholders(Translations.en[key])))
                wrong.push(key)
        }
        compare(wrong, [])
        for (const phrase in Translations.errorPhrases)
            verify(table[Translations.errorPhrases[phrase]], phrase)
        // The lookup finds every text in the table itself, never in a fallback.
        Translations.currentLanguage = row.language
        const fallen = keys.filter(key => Translations.t(key) !== table[key])
        compare(fallen, [])
    }
}
