import QtQuick
import QtTest
import appclient

// Choices written straight to their owners and marks computed from them, with the real
// preferences object on this test's own settings file.
Item {
    id: root
    width: 480
    height: 800

    SettingsPage {
        id: settingsPage
        anchors.fill: parent
        active: true
    }

    SignalSpy {
        id: preferenceSpy
        target: appConfig
    }

    SettingsPageTestCase {
        name: "SettingsChoices"
        page: settingsPage

        function cleanup() {
            Theme.darkMode = false
            appConfig.noRules = true
            appConfig.lanProxy = false
            appConfig.tunEnabled = true
            appConfig.checkUpdatesOnStartup = true
            service.localProxyPort = 1080
            preferenceSpy.clear()
        }

        function test_twoWayClicks_data() {
            return [
                { tag: "Smart Routing", row: "option_routing_smart", back: "option_routing_global",
                  key: "noRules", stored: "false" },
                { tag: "Allow LAN", row: "option_lan_sharing_on", back: "option_lan_sharing_off",
                  key: "lanProxy", stored: "true" },
                { tag: "Local Proxy", row: "option_tunnel_off", back: "option_tunnel_on",
                  key: "tunEnabled", stored: "false" }
            ]
        }

        // A click stores and announces a changed value once; the same click again does neither;
        // the other option of the section takes the value back.
        function test_twoWayClicks(data) {
            preferenceSpy.signalName = data.key + "Changed"
            clickRow(data.row)
            compare(preferenceSpy.count, 1)
            compare(fileGroup("Preferences")[data.key], data.stored)
            verify(row(data.row).selected)
            verify(!row(data.back).selected)
            clickRow(data.row)
            compare(preferenceSpy.count, 1)
            clickRow(data.back)
            compare(preferenceSpy.count, 2)
            compare(fileGroup("Preferences")[data.key], data.stored === "true" ? "false" : "true")
            verify(row(data.back).selected)
        }

        // A change made elsewhere moves the mark: nothing is kept on the page.
        function test_marksFollowTheOwners() {
            appConfig.lanProxy = true
            appConfig.noRules = false
            Theme.darkMode = true
            compare(markedRows().slice(1), ["option_dark_mode", "option_tunnel_on",
                                            "option_routing_smart", "option_lan_sharing_on"])
        }

        function test_darkModeIsStoredAndRecolours() {
            clickRow("option_dark_mode")
            verify(Theme.darkMode)
            compare(testHarness.readSettings(testHarness.defaultSettingsFilePath(), "Theme"),
                    { "darkMode": "true" })
            for (const name of ["languageSection", "appearanceSection", "tunnelSection",
                                "routingSection", "lanSection", "diagnosticsSection",
                                "appUpdatesSection"]) {
                const section = findChild(settingsPage, name)
                verify(Qt.colorEqual(section.box.color, "#222222"), name)
            }
            clickRow("option_light_mode")
            verify(!Theme.darkMode)
            compare(testHarness.readSettings(testHarness.defaultSettingsFilePath(), "Theme"),
                    { "darkMode": "false" })
        }

        // The row and its switch both show the preference; a click on either turns it over
        // once, and both follow a change made elsewhere.
        function test_startupUpdateRowAndSwitch() {
            const updateRow = settingsPage.startupUpdateRow
            const toggle = updateRow.toggle
            preferenceSpy.signalName = "checkUpdatesOnStartupChanged"
            clickRow(updateRow)
            compare(preferenceSpy.count, 1)
            compare(appConfig.checkUpdatesOnStartup, false)
            compare(fileGroup("Preferences").checkUpdatesOnStartup, "false")
            compare(updateRow.checked, false)
            compare(toggle.checked, false)

            mouseClick(toggle)
            compare(preferenceSpy.count, 2)
            compare(appConfig.checkUpdatesOnStartup, true)
            compare(updateRow.checked, true)
            compare(toggle.checked, true)

            appConfig.checkUpdatesOnStartup = false
            compare(updateRow.checked, false)
            compare(toggle.checked, false)
            // The knob slides to the left edge.
            const knob = findChild(toggle, "startupUpdateKnob")
            tryCompare(knob, "x", 3)
        }

        function test_portDescriptionsFollowTheService() {
            compare(row("option_tunnel_off").description, "HTTP/SOCKS at 127.0.0.1:1080, no admin needed.")
            compare(row("option_lan_sharing_on").description, "Expose HTTP/SOCKS on 0.0.0.0:1080.")
            service.localProxyPort = 1081
            compare(row("option_tunnel_off").description, "HTTP/SOCKS at 127.0.0.1:1081, no admin needed.")
            compare(row("option_lan_sharing_on").description, "Expose HTTP/SOCKS on 0.0.0.0:1081.")
            compare(row("option_lan_sharing_off").description, "Proxy stays on 127.0.0.1.")
        }

        // Every icon the page names is in the program's resources.
        function test_iconsLoad() {
            const sources = optionRows(settingsPage).filter(function (r) { return !r.languageRow })
                                                    .map(function (r) { return String(r.iconSource) })
            compare(sources.length, 8)
            for (const source of sources.concat(["qrc:/icons/check.svg", "qrc:/icons/upload.svg",
                                                 "qrc:/icons/lock.svg", "qrc:/icons/refresh-cw.svg"])) {
                const image = createTemporaryQmlObject("import QtQuick; Image { source: \"" + source
                                                       + "\" }", root)
                compare(image.status, Image.Ready, source)
            }
        }

        function test_everyTextIsPlain() {
            compare(richTexts(settingsPage), [])
            compare(richTexts(settingsPage.uploadDialog.contentItem), [])
        }

        // Sections in order, with their headings.
        function test_sectionsInOrder() {
            const content = settingsPage.flickable.contentItem.children[0]
            const titles = []
            for (let i = 0; i < content.children.length; ++i) {
                if (content.children[i].title !== undefined)
                    titles.push(content.children[i].title)
            }
            compare(titles, ["Language", "Appearance", "Tunnel Mode", "Routing", "LAN Sharing",
                             "Diagnostics", "App Updates"])
            compare(row("option_zh").title, "简体中文")
            compare(row("option_zh-Hant").title, "繁體中文")
        }
    }
}
