import QtQuick
import QtTest
import appclient

// The registration view against the fake `auth`, hosted the way the content shell hosts it.
Item {
    width: 480
    height: 1000

    // TestCase itself is never visible: the views live on this stage beside it.
    Item {
        id: stage
        anchors.fill: parent
    }

    TestCase {
        id: testCase
        name: "RegisterView"
        when: windowShown
        width: 480
        height: 1000

        // The shell's part: `active` follows the page, a sign-in leaves the page.
        Component {
            id: hostComponent
            Item {
                id: host
                property string authPage: "register"
                property alias view: registerView
                width: 480
                height: 1000
                RegisterView {
                    id: registerView
                    anchors.fill: parent
                    active: host.authPage === "register"
                    onNavigateToLogin: host.authPage = "login"
                }
                Connections {
                    target: auth
                    function onIsLoggedInChanged() {
                        if (auth.isLoggedIn)
                            host.authPage = ""
                    }
                }
            }
        }

        property var host: null
        property var view: null

        function init() {
            auth.resetFake()
            host = createTemporaryObject(hostComponent, stage)
            view = host.view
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

        function click(name) {
            const button = child(name)
            verify(button.enabled, name + " disabled")
            mouseClick(button)
        }

        // Contact and code step in e-mail mode, ending in CodeVerified.
        function reachPasswordStep() {
            auth.setOutcome("sendVerificationCode", "success")
            auth.setOutcome("verifyCode", "success")
            child("emailField").text = " a@example.com "
            click("sendCodeButton")
            child("codeField").text = "123456"
            click("verifyButton")
            compare(auth.registrationState, 4)
            verify(child("passwordStep").visible)
        }

        function test_sendTrimsAndStartsTheCountdown() {
            auth.setOutcome("sendVerificationCode", "success")
            child("emailField").text = " a@example.com "
            click("sendCodeButton")
            compare(auth.lastArguments("sendVerificationCode"), ["a@example.com"])
            compare(auth.registrationState, 2)
            verify(child("codeStep").visible)
            verify(!child("contactStep").visible)
            compare(child("codeHint").text, "Code sent to a@example.com")
            const link = child("resendLink")
            compare(link.text, "Resend in 60s")
            verify(!link.active)
            tryCompare(link, "text", "Resend in 59s", 2500)
            view.resendCooldown = 1
            tryCompare(link, "text", "Resend Code", 2500)
            verify(link.active)
            mouseClick(link)
            compare(auth.callCount("sendVerificationCode"), 2)
            compare(auth.lastArguments("sendVerificationCode"), ["a@example.com"])
            compare(link.text, "Resend in 60s")
        }

        function test_contactRefusals_data() {
            return [
                { tag: "not an address", email: "x", key: "Enter a valid email address" },
                { tag: "blanks only", email: "   ", key: "Enter a valid email address" },
                { tag: "plus alias", email: "a+b@c.de",
                  key: "Do not use + or . before @ in the email address" },
                { tag: "dot alias", email: "a.b@c.de",
                  key: "Do not use + or . before @ in the email address" }
            ]
        }

        function test_contactRefusals(data) {
            auth.setOutcome("sendVerificationCode", "success")
            child("emailField").text = data.email
            click("sendCodeButton")
            compare(child("errorText").text, data.key)
            compare(auth.callCount("sendVerificationCode"), 0)
            compare(auth.registrationState, 0)
            typeInto("emailField", "a")
            compare(child("errorText").text, "", "a user edit clears the banner")
        }

        function test_failedVerificationKeepsTheCodeStep() {
            auth.setOutcome("sendVerificationCode", "success")
            auth.setOutcome("verifyCode", "failure", "Invalid code")
            child("emailField").text = "ab@example.com"
            click("sendCodeButton")
            typeInto("codeField", "12ab")
            click("verifyButton")
            compare(auth.lastArguments("verifyCode"), ["ab@example.com", "12ab"])
            compare(auth.registrationState, 2)
            compare(child("errorText").text, "Invalid verification code")
            compare(child("codeField").text, "12ab")
            typeInto("codeField", "5")
            compare(child("errorText").text, "")
        }

        function test_createWithInviteCodeAsTyped() {
            reachPasswordStep()
            auth.setOutcome("registerAccount", "failure", "Registration failed")
            typeInto("passwordField", "abcd1234")
            typeInto("confirmPasswordField", "abcd1234")
            child("inviteCodeField").text = " X1 "
            click("createButton")
            compare(auth.lastArguments("registerAccount"), ["a@example.com", "abcd1234", " X1 "])
            compare(child("errorText").text, "Registration failed")
            compare(auth.registrationState, 4)
            compare(child("passwordField").text, "abcd1234", "texts stay after a failure")
        }

        function test_confirmationMismatch() {
            reachPasswordStep()
            const note = child("passwordMatchError")
            child("passwordField").text = "abcd1234"
            verify(!note.parent.visible, "hidden while the confirmation is empty")
            verify(!child("createButton").enabled)
            child("confirmPasswordField").text = "Abcd1234"
            verify(note.parent.visible)
            compare(note.text, "Passwords do not match")
            // Right under the field it is about, above the invitation code.
            const confirm = child("confirmPasswordField")
            const invite = child("inviteCodeField")
            tryVerify(function () {
                const noteTop = note.parent.mapToItem(view, 0, 0).y
                const confirmBottom = confirm.mapToItem(view, 0, confirm.height).y
                return noteTop >= confirmBottom && noteTop - confirmBottom <= 12
                        && noteTop < invite.mapToItem(view, 0, 0).y
            }, 3000, "the note does not stand right under the confirmation")
            verify(!child("createButton").enabled)
            child("confirmPasswordField").forceActiveFocus()
            keyClick(Qt.Key_Return)
            compare(auth.callCount("registerAccount"), 0)
            child("confirmPasswordField").text = "abcd1234"
            verify(!note.parent.visible)
            verify(child("createButton").enabled)
        }

        function test_requirementRows_data() {
            return [
                { tag: "empty", password: "", marks: ["\u25CB", "\u25CB", "\u25CB"], ok: false },
                { tag: "eight letters", password: "abcdefgh", marks: ["\u2713", "\u2713", "\u25CB"],
                  ok: false },
                { tag: "eight digits", password: "12345678", marks: ["\u2713", "\u25CB", "\u2713"],
                  ok: false },
                { tag: "seven mixed", password: "abc1234", marks: ["\u25CB", "\u2713", "\u2713"],
                  ok: false },
                { tag: "eight mixed", password: "abc12345", marks: ["\u2713", "\u2713", "\u2713"],
                  ok: true }
            ]
        }

        function test_requirementRows(data) {
            reachPasswordStep()
            child("passwordField").text = data.password
            child("confirmPasswordField").text = data.password
            const rows = ["lengthRequirement", "letterRequirement", "numberRequirement"]
            for (let i = 0; i < rows.length; ++i)
                compare(findChild(child(rows[i]), "mark").text, data.marks[i], rows[i])
            compare(child("createButton").enabled, data.ok)
        }

        function test_passwordFilter() {
            reachPasswordStep()
            typeInto("passwordField", "ab c`d")
            compare(child("passwordField").text, "abcd", "space and backtick refused")
            typeInto("passwordField", "x".repeat(70))
            compare(child("passwordField").text.length, 64)
        }

        // Mend: the shell leaves the page inside the success announcement and the view resets the
        // back end's state there; the registration still ends in Idle.
        function test_successEndsIdleWithTheFormReset() {
            reachPasswordStep()
            auth.setOutcome("registerAccount", "success")
            const states = []
            function track() { states.push(auth.registrationState) }
            auth.registrationStateChanged.connect(track)
            let succeeded = 0
            function countSuccess() { ++succeeded }
            auth.registrationSucceeded.connect(countSuccess)
            child("passwordField").text = "abcd1234"
            child("confirmPasswordField").text = "abcd1234"
            click("createButton")
            auth.registrationStateChanged.disconnect(track)
            auth.registrationSucceeded.disconnect(countSuccess)
            verify(auth.isLoggedIn)
            compare(host.authPage, "")
            compare(auth.registrationState, 0)
            compare(states[states.length - 1], 0, "the last announced state is Idle")
            compare(succeeded, 1)
            compare(child("passwordField").text, "")
            compare(child("emailField").text, "")
            compare(view.registrationMode, "email")
            compare(view.pendingEmail, "")
        }

        function test_busyDuringBlockingSend() {
            auth.completionMode = "blocking"
            auth.setOutcome("sendVerificationCode", "failure", "Failed to send code")
            child("emailField").text = "ab@example.com"
            let seen = null
            function inspect() {
                seen = { text: child("sendCodeButton").text, enabled: child("sendCodeButton").enabled,
                         email: child("emailField").enabled, login: child("loginLinkButton").enabled,
                         state: auth.registrationState }
                auth.completePending()
            }
            auth.waiting.connect(inspect)
            click("sendCodeButton")
            auth.waiting.disconnect(inspect)
            compare(seen.text, "Sending...")
            compare(seen.enabled, false)
            compare(seen.email, false)
            compare(seen.login, false)
            compare(seen.state, 1)
            compare(auth.registrationState, 0)
            compare(child("errorText").text, "Failed to send verification code")
            verify(child("sendCodeButton").enabled)
        }

        function test_phoneRegistration() {
            verify(!child("switchRegisterMethodButton").visible)
            auth.phoneRegistrationEnabled = true
            verify(child("switchRegisterMethodButton").visible)
            click("switchRegisterMethodButton")
            verify(view.phoneMode)
            compare(auth.callCount("resetRegistrationState") > 0, true)
            auth.setOutcome("sendPhoneVerificationCode", "success")
            typeInto("phoneField", "12800138000")
            verify(!child("sendCodeButton").enabled)
            child("phoneField").text = "13800138000"
            click("sendCodeButton")
            compare(auth.lastArguments("sendPhoneVerificationCode"), ["13800138000"])
            compare(child("codeHint").text, "Code sent to +86 13800138000")
            // Phone registration switched off: back to an empty e-mail form in Idle.
            auth.phoneRegistrationEnabled = false
            verify(!view.phoneMode)
            compare(auth.registrationState, 0)
            verify(child("contactStep").visible)
            compare(view.pendingPhone, "")
        }

        function test_leavingAndReturningStartsOver() {
            auth.setOutcome("sendVerificationCode", "success")
            child("emailField").text = "ab@example.com"
            click("sendCodeButton")
            verify(view.resendCooldown > 0)
            click("loginLinkButton")
            compare(host.authPage, "login")
            compare(auth.registrationState, 0)
            host.authPage = "register"
            verify(child("contactStep").visible)
            compare(child("emailField").text, "")
            compare(view.resendCooldown, 0)
        }

        function test_screenshot() {
            reachPasswordStep()
            child("passwordField").text = "abcdefgh"
            child("confirmPasswordField").text = "abcdefgH"
            waitForRendering(view)
            const path = testHarness.screenshotPath("register-view-password.png")
            grabImage(view).save(path)
            verify(testHarness.fileExists(path))
        }

        // The fake keeps the back end's order in every completion mode: isLoading, then the
        // state, then the outcome signal; the views rely on it.
        function test_announcementOrder_data() {
            return [ { tag: "sync", mode: "sync" }, { tag: "blocking", mode: "blocking" },
                     { tag: "deferred", mode: "deferred" } ]
        }

        function test_announcementOrder(data) {
            auth.completionMode = data.mode
            auth.setOutcome("sendVerificationCode", "success")
            const log = []
            const loading = function() { log.push("isLoading:" + auth.isLoading) }
            const state = function() { log.push("state:" + auth.registrationState) }
            const sent = function() { log.push("sent") }
            const waiting = function() { auth.completePending() }
            auth.isLoadingChanged.connect(loading)
            auth.registrationStateChanged.connect(state)
            auth.verificationCodeSent.connect(sent)
            auth.waiting.connect(waiting)
            auth.sendVerificationCode("ab@example.com")
            tryCompare(auth, "pendingMethod", "", 2000)
            auth.isLoadingChanged.disconnect(loading)
            auth.registrationStateChanged.disconnect(state)
            auth.verificationCodeSent.disconnect(sent)
            auth.waiting.disconnect(waiting)
            compare(log, ["isLoading:true", "state:1", "isLoading:false", "state:2", "sent"])
        }
    }
}
