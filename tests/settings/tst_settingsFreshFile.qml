import QtQuick
import QtTest
import appclient

// The page on a settings file that does not exist yet, with the real preferences object: the
// marks of a fresh installation, and the first clicks that write (and the second that do not).
Item {
    width: 480
    height: 800

    SettingsPage {
        id: settingsPage
        anchors.fill: parent
        active: true
    }

    SignalSpy {
        id: tunSpy
        target: appConfig
        signalName: "tunEnabledChanged"
    }

    SettingsPageTestCase {
        name: "SettingsFreshFile"
        page: settingsPage

        // One function: the marks of a fresh file hold only until the first write.
        function test_freshFileMarksAndFirstClicks() {
            const path = testHarness.settingsFilePath()
            verify(!testHarness.fileExists(path))
            const system = Translations.systemLanguageCode()
            compare(markedRows(), ["option_" + system, "option_light_mode", "option_tunnel_on",
                                   "option_routing_global", "option_lan_sharing_off"])
            verify(settingsPage.startupUpdateRow.checked)
            verify(settingsPage.startupUpdateRow.toggle.checked)
            verify(!Translations.hasLanguagePreference)

            // Local Proxy: stored and announced once; the mark moves at once.
            clickRow("option_tunnel_off")
            compare(tunSpy.count, 1)
            compare(fileGroup("Preferences"), { "tunEnabled": "false" })
            compare(markedRows().indexOf("option_tunnel_off") >= 0, true)
            compare(markedRows().indexOf("option_tunnel_on"), -1)
            // The same click again writes nothing (the group is emptied to see it) and announces
            // nothing.
            testHarness.writeSettings(path, "Preferences", {})
            clickRow("option_tunnel_off")
            compare(tunSpy.count, 1)
            compare(fileGroup("Preferences"), {})

            // The marked language came from the system locale: its first click stores it as the
            // user's choice, the second does nothing.
            clickRow("option_" + system)
            compare(fileGroup("Language"), { "language": system, "languagePreferenceSaved": "true" })
            verify(Translations.hasLanguagePreference)
            compare(Translations.currentLanguage, system)
            testHarness.writeSettings(path, "Language", {})
            clickRow("option_" + system)
            compare(fileGroup("Language"), {})
        }
    }
}
