import QtQuick
import QtTest

// The language chosen at start, from the main settings file, the legacy store and the system
// locale. Each row builds Translations in a fresh engine whose default locale is the row's.
TestCase {
    name: "StartupLanguage"

    readonly property string probe: "import QtQml\nimport appclient\nQtObject {\n"
        + "    property string language: Translations.currentLanguage\n"
        + "    property bool preference: Translations.hasLanguagePreference\n"
        + "    property string system: Translations.systemLanguageCode()\n"
        + "}\n"

    // Maps compared as text with sorted keys, so a failure shows both sides.
    function json(map) {
        const sorted = {}
        for (const key of Object.keys(map || {}).sort())
            sorted[key] = map[key]
        return JSON.stringify(sorted)
    }

    function cleanup() {
        testHarness.writeSettings(testHarness.defaultSettingsFilePath(), "Language", {})
    }

    function stored(language) {
        return { "language": language, "languagePreferenceSaved": "true" }
    }

    // main/legacy: the "Language" group before the start (null: nothing); written: the main
    // file's group afterwards (null: the file was never created).
    function test_startup_data() {
        return [
            { tag: "first start on zh_TW", locale: "zh_TW", main: null, legacy: null,
              language: "zh-Hant", preference: false, written: null },
            { tag: "first start on en_GB", locale: "en_GB", main: null, legacy: null,
              language: "en", preference: false, written: null },
            { tag: "first start on fr_FR", locale: "fr_FR", main: null, legacy: null,
              language: "en", preference: false, written: null },
            { tag: "first start on zh_CN", locale: "zh_CN", main: null, legacy: null,
              language: "zh", preference: false, written: null },
            { tag: "first start on zh_SG", locale: "zh_SG", main: null, legacy: null,
              language: "zh", preference: false, written: null },
            { tag: "first start on zh_HK", locale: "zh_HK", main: null, legacy: null,
              language: "zh-Hant", preference: false, written: null },
            { tag: "first start on zh_MO", locale: "zh_MO", main: null, legacy: null,
              language: "zh-Hant", preference: false, written: null },
            { tag: "stored zh without marker", locale: "en_US", main: { "language": "zh" },
              legacy: null, language: "zh", preference: true, written: stored("zh") },
            { tag: "stored zh-Hant with marker", locale: "zh_CN",
              main: { "language": "zh-Hant", "languagePreferenceSaved": true }, legacy: null,
              language: "zh-Hant", preference: true, written: stored("zh-Hant") },
            { tag: "stored en without marker on zh_CN", locale: "zh_CN", main: { "language": "en" },
              legacy: null, language: "zh", preference: false, written: { "language": "en" } },
            { tag: "stored en with marker on zh_CN", locale: "zh_CN",
              main: { "language": "en", "languagePreferenceSaved": true }, legacy: null,
              language: "en", preference: true, written: stored("en") },
            { tag: "marker as text 1", locale: "zh_CN",
              main: { "language": "en", "languagePreferenceSaved": "1" }, legacy: null,
              language: "en", preference: true, written: stored("en") },
            { tag: "marker as text True", locale: "zh_CN",
              main: { "language": "en", "languagePreferenceSaved": "True" }, legacy: null,
              language: "en", preference: true, written: stored("en") },
            { tag: "marker as text yes", locale: "zh_CN",
              main: { "language": "en", "languagePreferenceSaved": "yes" }, legacy: null,
              language: "zh", preference: false,
              written: { "language": "en", "languagePreferenceSaved": "yes" } },
            { tag: "marker without language", locale: "zh_TW",
              main: { "languagePreferenceSaved": true }, legacy: null,
              language: "zh-Hant", preference: false, written: { "languagePreferenceSaved": "true" } },
            { tag: "ZH is not a code", locale: "en_US", main: { "language": "ZH" }, legacy: null,
              language: "en", preference: false, written: { "language": "ZH" } },
            { tag: "zh-hant is not a code", locale: "zh_CN", main: { "language": "zh-hant" },
              legacy: null, language: "zh", preference: false, written: { "language": "zh-hant" } },
            { tag: "zh_CN is not a code", locale: "en_US", main: { "language": "zh_CN" },
              legacy: null, language: "en", preference: false, written: { "language": "zh_CN" } },
            { tag: "legacy only zh-Hant is migrated", locale: "en_US", main: null,
              legacy: { "language": "zh-Hant" }, language: "zh-Hant", preference: true,
              written: stored("zh-Hant") },
            { tag: "legacy en with its marker is migrated", locale: "zh_CN", main: null,
              legacy: { "language": "en", "languagePreferenceSaved": true }, language: "en",
              preference: true, written: stored("en") },
            { tag: "main marker is not combined with a legacy language", locale: "zh_CN",
              main: { "languagePreferenceSaved": true }, legacy: { "language": "en" },
              language: "zh", preference: false, written: { "languagePreferenceSaved": "true" } },
            { tag: "main en wins over legacy zh", locale: "en_US", main: { "language": "en" },
              legacy: { "language": "zh" }, language: "en", preference: false,
              written: { "language": "en" } },
            { tag: "invalid main falls back to legacy", locale: "en_US", main: { "language": "ZH" },
              legacy: { "language": "zh" }, language: "zh", preference: true, written: stored("zh") }
        ]
    }

    function test_startup(row) {
        const mainPath = testHarness.uniquePath("tavlo.ini")
        const legacyPath = testHarness.defaultSettingsFilePath()
        testHarness.writeSettings(legacyPath, "Language", row.legacy || {})
        if (row.main)
            testHarness.writeSettings(mainPath, "Language", row.main)

        const result = testHarness.evaluateInFreshEngine(probe,
                                                         { "locale": row.locale, "settingsFilePath": mainPath })
        compare(result.errors, undefined)
        compare(result.language, row.language)
        compare(result.preference, row.preference)
        if (row.written === null)
            verify(!testHarness.fileExists(mainPath), "the main settings file was written")
        else
            compare(json(testHarness.readSettings(mainPath, "Language")), json(row.written))
        // The legacy store is read, never written.
        compare(json(testHarness.readSettings(legacyPath, "Language")), json(row.legacy ? plain(row.legacy) : {}))
    }

    // Values as an INI reader returns them.
    function plain(values) {
        const result = {}
        for (const key in values)
            result[key] = String(values[key])
        return result
    }

    function test_withoutAppInfoTheDefaultStoreIsUsed() {
        const legacyPath = testHarness.defaultSettingsFilePath()
        testHarness.writeSettings(legacyPath, "Language", { "language": "zh" })
        const result = testHarness.evaluateInFreshEngine(
            "import QtQml\nimport appclient\nQtObject {\n"
            + "    property string language: Translations.currentLanguage\n"
            + "    Component.onCompleted: Translations.setLanguagePreference(\"zh-Hant\")\n}\n",
            { "locale": "en_US", "withAppInfo": false })
        compare(result.errors, undefined)
        compare(result.language, "zh-Hant")
        compare(json(testHarness.readSettings(legacyPath, "Language")), json(stored("zh-Hant")))
    }

    function test_choosingTheLanguageInForceMakesItAPreference() {
        const mainPath = testHarness.uniquePath("tavlo.ini")
        const result = testHarness.evaluateInFreshEngine(
            "import QtQml\nimport appclient\nQtObject {\n"
            + "    property bool before: false\n"
            + "    property bool after: Translations.hasLanguagePreference\n"
            + "    property string language: Translations.currentLanguage\n"
            + "    Component.onCompleted: { before = Translations.hasLanguagePreference;"
            + " Translations.setLanguagePreference(\"zh\") }\n}\n",
            { "locale": "zh_CN", "settingsFilePath": mainPath })
        compare(result.errors, undefined)
        compare(result.before, false)
        compare(result.after, true)
        compare(result.language, "zh")
        compare(json(testHarness.readSettings(mainPath, "Language")), json(stored("zh")))
    }
}
