import QtQuick
import QtTest
import appclient

// Design tokens: light defaults, the dark switch, persistence in Qt's default store (never the
// program's INI file) and the presentation colour rule.
TestCase {
    name: "Theme"

    function cleanup() {
        Theme.darkMode = false
    }

    function test_defaultsWithNothingStored() {
        // Other files of this run may have stored a choice: start an engine on an empty group.
        testHarness.writeSettings(testHarness.defaultSettingsFilePath(), "Theme", {})
        const fresh = testHarness.evaluateInFreshEngine(
                "import QtQml\nimport appclient\nQtObject {\n"
                + "    property bool dark: Theme.darkMode\n"
                + "    property string background: Theme.appBackgroundColor\n"
                + "    property string shell: Theme.authShellColor\n"
                + "    property string icon: Theme.iconColor\n"
                + "}\n")
        compare(fresh.errors, undefined)
        compare([fresh.dark, fresh.background, fresh.shell, fresh.icon],
                [false, "#eef2f8", "#ffffff", "#3a4555"])
        compare(Theme.darkMode, false)
        compare(String(Theme.appBackgroundColor), "#eef2f8")
    }

    function test_darkSwitchesEveryThemedToken_data() {
        return [
            { tag: "authShellColor", light: "#ffffff", dark: "#181818" },
            { tag: "authTextColor", light: "#162132", dark: "#f3f7ff" },
            { tag: "authFieldFillColor", light: "#f7faff", dark: "#2b2b2b" },
            { tag: "authDividerColor", light: "#e5ebf4", dark: "#343434" },
            { tag: "appBackgroundColor", light: "#eef2f8", dark: "#181818" },
            { tag: "accentColor", light: "#1565c0", dark: "#7cb6ff" },
            { tag: "iconColor", light: "#3a4555", dark: "#f3f7ff" },
            { tag: "dangerColor", light: "#d23030", dark: "#ff8a8a" },
            { tag: "successColor", light: "#0aa388", dark: "#5fd3a0" },
            { tag: "authAccentColor", light: "#327dff", dark: "#327dff" },
            { tag: "authAccentStrongColor", light: "#1f5fd5", dark: "#1f5fd5" },
            { tag: "authAccentHoverColor", light: "#286ef1", dark: "#286ef1" },
            { tag: "authAccentPressedColor", light: "#1a57c6", dark: "#1a57c6" },
            { tag: "authButtonTextColor", light: "#ffffff", dark: "#ffffff" }
        ]
    }

    function test_darkSwitchesEveryThemedToken(data) {
        compare(String(Theme[data.tag]), data.light)
        Theme.darkMode = true
        compare(String(Theme[data.tag]), data.dark)
        Theme.darkMode = false
        compare(String(Theme[data.tag]), data.light)
    }

    function test_translucentTokens() {
        function rgba(c) {
            return [Math.round(c.r * 255), Math.round(c.g * 255), Math.round(c.b * 255),
                    Math.round(c.a * 100) / 100]
        }
        compare(rgba(Theme.hairlineColor), [0, 0, 0, 0.12])
        compare(rgba(Theme.hoverBackgroundTransparentColor), [238, 244, 251, 0])
        compare(rgba(Theme.hoverBackgroundTransparentColor).slice(0, 3),
                rgba(Theme.hoverBackgroundColor).slice(0, 3))
        Theme.darkMode = true
        compare(rgba(Theme.hairlineColor), [255, 255, 255, 0.18])
        compare(rgba(Theme.hoverBackgroundTransparentColor), [32, 40, 51, 0])
        compare(rgba(Theme.hoverBackgroundTransparentColor).slice(0, 3),
                rgba(Theme.hoverBackgroundColor).slice(0, 3))
    }

    function test_sizesAndWeights() {
        compare([Theme.menuItemRadius, Theme.menuItemHeight, Theme.metaFontSize,
                 Theme.bodyFontSize, Theme.emphasisFontSize, Theme.sectionFontSize,
                 Theme.captionFontSize], [14, 52, 12, 15, 16, 15, 12])
        compare([Theme.bodyFontWeight, Theme.emphasisFontWeight, Theme.strongFontWeight],
                [400, 500, 600])
    }

    function test_presentationColor_data() {
        const both = { "color": { "light": "#112233", "dark": "#445566" } }
        return [
            { tag: "no entry", entry: undefined, dark: false, expected: "fallback" },
            { tag: "null entry", entry: null, dark: true, expected: "fallback" },
            { tag: "entry without colour", entry: { "name": "x" }, dark: false,
              expected: "fallback" },
            { tag: "no member for the theme", entry: { "color": { "light": "#112233" } },
              dark: true, expected: "fallback" },
            { tag: "empty member", entry: { "color": { "light": "", "dark": "#445566" } },
              dark: false, expected: "fallback" },
            { tag: "null member", entry: { "color": { "light": null } }, dark: false,
              expected: "fallback" },
            { tag: "light theme", entry: both, dark: false, expected: "#112233" },
            { tag: "dark theme", entry: both, dark: true, expected: "#445566" },
            { tag: "not validated", entry: { "color": { "light": "not a colour" } },
              dark: false, expected: "not a colour" }
        ]
    }

    function test_presentationColor(data) {
        Theme.darkMode = data.dark
        compare(Theme.presentationColor(data.entry, "fallback"), data.expected)
    }

    // WCAG 2 contrast ratio of two opaque colours.
    function contrast(a, b) {
        function channel(c) {
            return c <= 0.03928 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4)
        }
        function luminance(c) {
            return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b)
        }
        const la = luminance(a)
        const lb = luminance(b)
        return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05)
    }

    Component {
        id: flashProbe
        FlashMessage {}
    }

    // Muted text reads at 4.5:1 or better on every surface it is drawn on, in both themes: the
    // page and window backgrounds, cards, dialogs, the hover and active fills of rows, and the
    // flash banner's fills; so does the sign-in views' muted text on their background.
    function test_mutedTextContrast_data() {
        return [{ tag: "light", dark: false }, { tag: "dark", dark: true }]
    }

    function test_mutedTextContrast(data) {
        Theme.darkMode = data.dark
        const flash = createTemporaryObject(flashProbe, this)
        const surfaces = {
            "contentBackgroundColor": Theme.contentBackgroundColor,
            "appBackgroundColor": Theme.appBackgroundColor,
            "surfaceColor": Theme.surfaceColor,
            "elevatedSurfaceColor": Theme.elevatedSurfaceColor,
            "hoverBackgroundColor": Theme.hoverBackgroundColor,
            "activeBackgroundColor": Theme.activeBackgroundColor,
            "flash successBackground": flash.successBackground,
            "flash failureBackground": flash.failureBackground
        }
        for (const name in surfaces) {
            const ratio = contrast(Theme.mutedTextColor, surfaces[name])
            verify(ratio >= 4.5, "muted text on " + name + ": " + ratio.toFixed(2) + ":1")
        }
        const auth = contrast(Theme.authMutedTextColor, Theme.authShellColor)
        verify(auth >= 4.5, "sign-in muted text: " + auth.toFixed(2) + ":1")
    }

    Component {
        id: presentationProbe
        QtObject {
            property var entry: ({ "color": { "light": "#112233", "dark": "#445566" } })
            property color tint: Theme.presentationColor(entry, Theme.accentColor)
        }
    }

    function test_presentationBindingFollowsTheme() {
        const probe = createTemporaryObject(presentationProbe, this)
        compare(String(probe.tint), "#112233")
        Theme.darkMode = true
        compare(String(probe.tint), "#445566")
    }

    function test_choiceIsStoredInDefaultStoreOnly() {
        const iniPath = testHarness.settingsFilePath()
        const iniBefore = testHarness.readTextFile(iniPath)
        const iniExisted = testHarness.fileExists(iniPath)

        Theme.darkMode = true
        // Written at once, not after the settings object's delayed store.
        verify(testHarness.defaultSettingsFilePath().endsWith("/tavlo/tavlo.conf"),
               testHarness.defaultSettingsFilePath())
        verify(testHarness.readTextFile(testHarness.defaultSettingsFilePath())
               .indexOf("[Theme]\ndarkMode=true") >= 0,
               testHarness.readTextFile(testHarness.defaultSettingsFilePath()))

        const fresh = testHarness.evaluateInFreshEngine(
                "import QtQml\nimport appclient\nQtObject {\n"
                + "    property bool dark: Theme.darkMode\n"
                + "    property string background: Theme.appBackgroundColor\n"
                + "}\n")
        compare(fresh.errors, undefined)
        compare(fresh.dark, true)
        compare(fresh.background, "#181818")

        compare(testHarness.fileExists(iniPath), iniExisted)
        compare(testHarness.readTextFile(iniPath), iniBefore)

        Theme.darkMode = false
        compare(testHarness.readSettings(testHarness.defaultSettingsFilePath(), "Theme"),
                { "darkMode": "false" })
        const light = testHarness.evaluateInFreshEngine(
                "import QtQml\nimport appclient\nQtObject { property bool dark: Theme.darkMode }\n")
        compare(light.dark, false)
    }
}
