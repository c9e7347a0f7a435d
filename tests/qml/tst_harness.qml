import QtQuick
import QtTest

// The harness that every QML test relies on: fakes under the real names, appInfo, and links
// recorded instead of opened.
TestCase {
    name: "QmlHarness"

    SignalSpy {
        id: loggedInSpy
        target: auth
        signalName: "isLoggedInChanged"
    }

    function test_linksAreRecordedNotOpened() {
        testHarness.clearOpenedUrls()
        verify(Qt.openUrlExternally("https://example.invalid/checkout?id=1"))
        verify(Qt.openUrlExternally("mailto:support@example.invalid"))
        compare(testHarness.openedUrls, ["https://example.invalid/checkout?id=1",
                                         "mailto:support@example.invalid"])
        testHarness.clearOpenedUrls()
        compare(testHarness.openedUrls.length, 0)
    }

    function test_appInfoNamesTheTestSettingsFile() {
        compare(appInfo.name, "Tavlo VPN")
        compare(appInfo.version, "1.6.2")
        compare(appInfo.versionCode, 900)
        compare(appInfo.organization, "tavlo")
        compare(appInfo.package, "com.tavlo.app")
        compare(appInfo.settingsFilePath, testHarness.settingsFilePath())
        verify(appInfo.settingsFilePath.endsWith("/tavlo/tavlo.ini"))
        compare(String(appInfo.settingsFileUrl), "file://" + appInfo.settingsFilePath)
    }

    function test_fakesRecordCallsAndFollowTheTest() {
        auth.clearCalls()
        auth.initializeSession()
        compare(auth.callCount("initializeSession"), 1)
        compare(auth.login("a@example.invalid", "pw"), false)
        auth.setResult("login", true)
        compare(auth.login("b@example.invalid", "pw2"), true)
        compare(auth.lastArguments("login"), ["b@example.invalid", "pw2"])
        compare(auth.calls.length, 3)

        loggedInSpy.clear()
        auth.isLoggedIn = true
        compare(loggedInSpy.count, 1)
        auth.isLoggedIn = false

        trayHandler.setMenuTranslations({ "open_app": "Open app" })
        compare(trayHandler.menuTranslations.open_app, "Open app")
        trayHandler.exitApplication()
        compare(trayHandler.callCount("exitApplication"), 1)

        subscribeHandler.subscriptions = [{ "id": 7, "tier": "vip" }]
        compare(subscribeHandler.subscriptionCount, 1)
        compare(subscribeHandler.getSubscription(0).tier, "vip")
        compare(Object.keys(subscribeHandler.getSubscription(1)).length, 0)
        const published = [appConfig, service, subscription, store, announcement, versionChecker,
                           subscriptionPresentation, appUpdater, qrCode]
        for (let i = 0; i < published.length; ++i)
            verify(published[i] && typeof published[i].callCount === "function", "fake " + i)
    }
}
