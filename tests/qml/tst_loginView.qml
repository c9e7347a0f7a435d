import QtQuick
import QtTest
import appclient

// The sign-in view against the fake `auth`: validation before any call, what is sent, error
// banners, busy state, navigation and the resets.
Item {
    width: 480
    height: 900

    // TestCase itself is never visible: the views live on this stage beside it.
    Item {
        id: stage
        anchors.fill: parent
    }

    TestCase {
        id: testCase
        name: "LoginView"
        when: windowShown
        width: 480
        height: 900

        Component {
            id: viewComponent
            LoginView {
                width: 480
                height: 900
            }
        }

        SignalSpy { id: registerSpy; signalName: "navigateToRegister" }
        SignalSpy { id: resetSpy; signalName: "navigateToResetPassword" }

        property var view: null

        function init() {
            auth.resetFake()
            view = createTemporaryObject(viewComponent, stage)
            registerSpy.target = view
            resetSpy.target = view
            registerSpy.clear()
            resetSpy.clear()
        }

        function child(name) {
            const item = findChild(view, name)
            verify(item, "no item " + name)
            return item
        }

        function typeInto(name, text) {
            const field = child(name)
            field.forceActiveFocus()
            for (let i = 0; i < text.length; ++i)
                keyClick(text[i])
        }

        function submit() {
            const button = child("loginButton")
            verify(button.enabled, "sign-in button disabled")
            mouseClick(button)
        }

        function test_invalidAddressIsRefusedWithoutCall() {
            typeInto("emailField", "x")
            typeInto("passwordField", "pw")
            submit()
            compare(child("errorText").text, "Enter a valid email address")
            verify(child("errorText").visible)
            compare(auth.callCount("login"), 0)
            // The next edit clears the banner.
            typeInto("passwordField", "2")
            compare(child("errorText").text, "")
        }

        function test_trimmedAddressAndPasswordAsTypedAreSent() {
            auth.setOutcome("login", "failure", "Login failed.")
            child("emailField").text = "  u@example.com "
            child("passwordField").text = " p w "
            submit()
            compare(auth.lastArguments("login"), ["u@example.com", " p w "])
            compare(child("emailField").text, "  u@example.com ", "the field keeps what was typed")
            compare(child("errorText").text, "Login failed")
        }

        function test_failureTexts_data() {
            return [
                { tag: "known phrase", raw: "Too many requests",
                  shown: "Too many requests, please try again later" },
                { tag: "unknown message", raw: "<b>Account</b> frozen &amp; <a href='x'>appeal</a>",
                  shown: "<b>Account</b> frozen &amp; <a href='x'>appeal</a>" }
            ]
        }

        function test_failureTexts(data) {
            auth.setOutcome("login", "failure", data.raw)
            child("emailField").text = "u@example.com"
            child("passwordField").text = "secret"
            submit()
            const errorText = child("errorText")
            compare(errorText.text, data.shown)
            compare(errorText.textFormat, Text.PlainText, "a server message is never markup")
            compare(child("passwordField").text, "secret", "fields stay for a retry")
            verify(child("loginButton").enabled)
        }

        function test_busyWhileTheBlockingCallRuns() {
            auth.completionMode = "blocking"
            auth.setOutcome("login", "failure", "Too many requests")
            child("emailField").text = "u@example.com"
            child("passwordField").text = "secret"
            let seen = null
            function inspect(method) {
                seen = {
                    method: method,
                    buttonEnabled: child("loginButton").enabled,
                    buttonText: child("loginButton").text,
                    busy: findChild(child("loginButton"), "busyIndicator").visible,
                    emailEnabled: child("emailField").enabled,
                    switchEnabled: child("switchLoginMethodButton").enabled,
                    registerEnabled: child("registerLinkButton").enabled
                }
                // The forgot-password link still answers during the request.
                mouseClick(child("forgotArea"))
                auth.completePending()
            }
            auth.waiting.connect(inspect)
            submit()
            auth.waiting.disconnect(inspect)
            verify(seen, "the call did not wait")
            compare(seen.method, "login")
            compare(seen.buttonEnabled, false)
            compare(seen.buttonText, "Logging in...")
            compare(seen.busy, true)
            compare(seen.emailEnabled, false)
            compare(seen.switchEnabled, false)
            compare(seen.registerEnabled, false)
            compare(resetSpy.count, 1)
            compare(resetSpy.signalArguments[0][0], "email")
            // After the outcome the form is back with the error.
            compare(child("errorText").text, "Too many requests, please try again later")
            verify(child("loginButton").enabled)
            compare(child("loginButton").text, "Login")
        }

        // Mend: a call that returns without any outcome never leaves the form disabled.
        function test_formComesBackAfterCallWithoutOutcome() {
            auth.setOutcome("login", "refused")
            child("emailField").text = "u@example.com"
            child("passwordField").text = "secret"
            submit()
            compare(auth.callCount("login"), 1)
            verify(!auth.isLoading)
            verify(child("loginButton").enabled)
            verify(child("emailField").enabled)
            compare(child("errorText").text, "")
        }

        function test_deferredCallKeepsTheFormBusyUntilLoadingEnds() {
            auth.completionMode = "deferred"
            auth.setOutcome("login", "dropped")
            child("emailField").text = "u@example.com"
            child("passwordField").text = "secret"
            submit()
            verify(!child("loginButton").enabled)
            verify(!child("passwordField").enabled)
            // A newer operation (here: a sign-out) ends the loading.
            auth.isLoading = false
            verify(child("loginButton").enabled)
            verify(child("passwordField").enabled)
        }

        function test_successResetsToEmailModeKeepingTheAddress() {
            child("emailField").text = "keep@example.com"
            mouseClick(child("switchLoginMethodButton"))
            verify(view.phoneMode)
            auth.setOutcome("loginWithPhonePassword", "success")
            child("phoneField").text = "13800138000"
            child("passwordField").text = "secret"
            view.passwordVisible = true
            submit()
            compare(auth.lastArguments("loginWithPhonePassword"), ["13800138000", "secret"])
            verify(auth.isLoggedIn)
            compare(view.loginMode, "email")
            compare(child("emailField").text, "keep@example.com")
            compare(child("passwordField").text, "")
            compare(child("phoneField").text, "")
            compare(view.passwordVisible, false)
        }

        function test_phoneMode() {
            mouseClick(child("switchLoginMethodButton"))
            verify(child("phoneInput").visible)
            verify(!child("emailField").visible)
            typeInto("phoneField", "12800138000")
            typeInto("passwordField", "secret")
            verify(!child("loginButton").enabled, "second digit 2 is not a mobile number")
            child("phoneField").text = "1380013800"
            verify(!child("loginButton").enabled)
            child("passwordField").forceActiveFocus()
            keyClick(Qt.Key_Return)
            compare(auth.callCount("loginWithPhonePassword"), 0, "Enter with a disabled button")
            typeInto("phoneField", "0x+ ")
            compare(child("phoneField").text, "13800138000", "only digits, at most 11")
            child("passwordField").forceActiveFocus()
            keyClick(Qt.Key_Return)
            compare(auth.callCount("loginWithPhonePassword"), 1)
            mouseClick(child("forgotLink"))
            compare(resetSpy.signalArguments[0][0], "phone")
        }

        function test_modeSwitchKeepsAddressAndClearsTheRest() {
            typeInto("emailField", "x")
            typeInto("passwordField", "pw")
            submit()
            verify(child("errorText").text !== "")
            mouseClick(child("switchLoginMethodButton"))
            mouseClick(child("switchLoginMethodButton"))
            compare(view.loginMode, "email")
            compare(child("emailField").text, "x")
            compare(child("passwordField").text, "")
            compare(child("errorText").text, "")
        }

        function test_shownAgainWhileSignedOutClearsEverything() {
            child("emailField").text = "u@example.com"
            child("passwordField").text = "secret"
            mouseClick(child("registerLinkButton"))
            compare(registerSpy.count, 1)
            view.visible = false
            view.visible = true
            compare(child("emailField").text, "")
            compare(child("passwordField").text, "")
        }

        // A start that could not restore the stored session shows its account, in its mode,
        // when the view is shown and when the session start ends after that; not once the user
        // has typed, and a sign-out's empty account clears it.
        function test_unrestoredAccountIsShown_data() {
            return [
                { tag: "e-mail", account: { loginType: "email", email: "a@b.c", telephone: "" },
                  mode: "email", field: "emailField", text: "a@b.c" },
                { tag: "telephone", account: { loginType: "mobile", email: "",
                                               telephone: "13800138000" },
                  mode: "phone", field: "phoneField", text: "13800138000" },
                { tag: "none", account: {}, mode: "email", field: "emailField", text: "" },
            ]
        }
        function test_unrestoredAccountIsShown(data) {
            // Known before the view is made (the session start ran first).
            auth.unrestoredAccount = data.account
            const made = createTemporaryObject(viewComponent, stage)
            compare(made.loginMode, data.mode)
            compare(findChild(made, data.field).text, data.text)
            made.destroy()
            auth.unrestoredAccount = {}
            // Known after.
            auth.unrestoredAccount = data.account
            compare(view.loginMode, data.mode)
            compare(child(data.field).text, data.text)
            view.visible = false
            view.visible = true
            compare(view.loginMode, data.mode)
            compare(child(data.field).text, data.text)
            compare(child("passwordField").text, "")
            auth.unrestoredAccount = {}
            view.visible = false
            view.visible = true
            compare(view.loginMode, "email")
            compare(child("emailField").text, "")
            typeInto("emailField", "x")
            auth.unrestoredAccount = data.account
            compare(child("emailField").text, "x")
        }

        // A start-up sign-in that failed for a passing reason: the kept account is shown with
        // why, a later reason replaces it, a message of the user's own attempt is never replaced,
        // and the account gone (a sign-in started) takes its notice along.
        function test_accountNoticeSaysWhyTheAccountIsNotSignedIn() {
            const account = { loginType: "email", email: "a@b.c", telephone: "",
                              error: "Server error, please try again later" }
            auth.unrestoredAccount = account
            compare(child("emailField").text, "a@b.c")
            compare(child("errorText").text, "Server error, please try again later")
            compare(child("passwordField").text, "")
            auth.unrestoredAccount = Object.assign({}, account, { error: "Connection timed out" })
            compare(child("errorText").text, "Connection timed out")
            auth.unrestoredAccount = {}
            compare(child("errorText").text, "")
            compare(child("emailField").text, "a@b.c")

            const made = createTemporaryObject(viewComponent, stage)
            auth.unrestoredAccount = account
            compare(findChild(made, "errorText").text, "Server error, please try again later")
            findChild(made, "errorText").text = "Enter a valid email address"
            auth.unrestoredAccount = Object.assign({}, account, { error: "Connection timed out" })
            compare(findChild(made, "errorText").text, "Enter a valid email address")
        }

        function test_eyeShowsThePassword() {
            const field = child("passwordField")
            compare(field.echoMode, TextInput.Password)
            mouseClick(findChild(field, "eyeArea"))
            compare(field.echoMode, TextInput.Normal)
            auth.isLoading = true
            mouseClick(findChild(field, "eyeArea"))
            compare(view.passwordVisible, true, "the eye ignores clicks while loading")
            auth.isLoading = false
        }

        // Pictures of the card for the test output, in both themes, with an error shown.
        function test_screenshots() {
            typeInto("emailField", "x")
            typeInto("passwordField", "pw")
            submit()
            for (const dark of [false, true]) {
                Theme.darkMode = dark
                waitForRendering(view)
                const path = testHarness.screenshotPath(
                           "login-view-" + (dark ? "dark" : "light") + ".png")
                grabImage(view).save(path)
                verify(testHarness.fileExists(path))
            }
            Theme.darkMode = false
        }
    }
}
