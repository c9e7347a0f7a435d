import QtQuick
import QtTest
import appclient

// The password-reset view against the fake `auth`, hosted the way the content shell hosts it:
// the host owns the method and the page.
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
        name: "ResetPasswordView"
        when: windowShown
        width: 480
        height: 1000

        Component {
            id: hostComponent
            Item {
                id: host
                property string authPage: ""
                property string resetPasswordMode: "email"
                property alias view: resetView
                property var log: []
                width: 480
                height: 1000

                function showResetPasswordPage(mode) {
                    resetPasswordMode = mode === "phone" ? "phone" : "email"
                    authPage = "reset"
                }

                ResetPasswordView {
                    id: resetView
                    anchors.fill: parent
                    active: host.authPage === "reset"
                    resetMode: host.resetPasswordMode
                    onResetModeChangeRequested: function(mode) {
                        host.resetPasswordMode = mode === "phone" ? "phone" : "email"
                    }
                    onNavigateToLogin: {
                        host.log.push("navigateToLogin:" + auth.passwordResetState)
                        host.authPage = "login"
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
            host.showResetPasswordPage("email")
        }

        function child(name) {
            const item = findChild(view, name)
            verify(item, "no item " + name)
            return item
        }

        function click(name) {
            const button = child(name)
            verify(button.enabled, name + " disabled")
            mouseClick(button)
        }

        function test_hostOpensThePhoneForm() {
            host.authPage = "login"
            host.showResetPasswordPage("phone")
            verify(view.phoneMode)
            verify(child("phoneInput").visible)
            verify(!child("emailField").visible)
            compare(auth.passwordResetState, 0)
            // Any other value opens the e-mail form.
            host.authPage = "login"
            host.showResetPasswordPage("sms")
            verify(!view.phoneMode)
            verify(child("emailField").visible)
        }

        function test_fullEmailFlow() {
            auth.setOutcome("sendPasswordResetCode", "success")
            auth.setOutcome("verifyPasswordResetCode", "success")
            auth.setOutcome("resetPassword", "success")
            child("emailField").text = "\tu@example.com  "
            click("sendCodeButton")
            compare(auth.lastArguments("sendPasswordResetCode"), ["u@example.com"])
            compare(child("codeHint").text, "Code sent to u@example.com")
            compare(child("resendLink").text, "Resend in 60s")
            child("codeField").text = "654321"
            child("codeField").forceActiveFocus()
            keyClick(Qt.Key_Return)
            compare(auth.lastArguments("verifyPasswordResetCode"), ["u@example.com", "654321"])
            verify(child("passwordStep").visible)
            child("passwordField").text = "newpass12"
            child("confirmPasswordField").text = "newpass12"
            click("resetButton")
            compare(auth.lastArguments("resetPassword"), ["u@example.com", "newpass12"])
            compare(auth.passwordResetState, 6)
        }

        function test_completedShowsTheSuccessPanel() {
            auth.phoneRegistrationEnabled = true
            auth.passwordResetState = 6
            const success = child("successText")
            verify(success.parent.visible)
            compare(success.text,
                    "Password reset successfully. You can now log in with your new password.")
            compare(success.textFormat, Text.PlainText)
            verify(!child("contactStep").visible)
            verify(!child("codeStep").visible)
            verify(!child("passwordStep").visible)
            verify(!child("switchResetMethodButton").visible)
            verify(child("loginLinkButton").visible)
        }

        function test_backToLoginResetsTheStateFirst() {
            auth.passwordResetState = 6
            auth.clearCalls()
            click("loginLinkButton")
            compare(host.log, ["navigateToLogin:0"])
            compare(auth.calls[0].method, "resetPasswordResetState")
            compare(host.authPage, "login")
        }

        function test_failuresShowTranslatedPlainText_data() {
            return [
                { tag: "send", method: "sendPasswordResetCode", raw: "Failed to send code",
                  shown: "Failed to send verification code", state: 0 },
                { tag: "unknown", method: "sendPasswordResetCode", raw: "<i>quota</i>",
                  shown: "<i>quota</i>", state: 0 }
            ]
        }

        function test_failuresShowTranslatedPlainText(data) {
            auth.setOutcome(data.method, "failure", data.raw)
            child("emailField").text = "u@example.com"
            click("sendCodeButton")
            compare(child("errorText").text, data.shown)
            compare(child("errorText").textFormat, Text.PlainText)
            compare(auth.passwordResetState, data.state)
            verify(child("contactStep").visible)
        }

        function test_methodSwitchBelongsToTheHost() {
            verify(!child("switchResetMethodButton").visible, "hidden while phone sign-up is off")
            auth.phoneRegistrationEnabled = true
            verify(child("switchResetMethodButton").visible)
            child("emailField").text = "typed@example.com"
            click("switchResetMethodButton")
            compare(host.resetPasswordMode, "phone")
            verify(view.phoneMode)
            compare(child("emailField").text, "", "the mode change resets the form")
            auth.phoneRegistrationEnabled = false
            verify(child("switchResetMethodButton").visible, "phone mode can always go back")
            verify(view.phoneMode, "phone sign-up switched off does not change the mode")
        }

        function test_phoneCodeRequestAndInvalidNumber() {
            host.authPage = "login"
            host.showResetPasswordPage("phone")
            auth.setOutcome("sendPhonePasswordResetCode", "success")
            view.phoneField.text = "12800138000"
            verify(!child("sendCodeButton").enabled)
            view.sendResetCode()
            compare(child("errorText").text, "Enter a valid Chinese phone number")
            compare(auth.callCount("sendPhonePasswordResetCode"), 0)
            view.phoneField.text = "13800138000"
            click("sendCodeButton")
            compare(auth.lastArguments("sendPhonePasswordResetCode"), ["13800138000"])
            compare(child("codeHint").text, "Code sent to +86 13800138000")
        }

        function typeInto(name, text) {
            const field = child(name)
            field.forceActiveFocus()
            for (let i = 0; i < text.length; ++i)
                keyClick(text[i])
        }

        // The new password's fields, checklist and button follow the rules the views share: what
        // is typed is filtered and cut, and the button waits for every requirement.
        function test_passwordRequirements_data() {
            const met = "\u2713"
            const open = "\u25CB"
            return [
                { tag: "eight letters", typed: "abcdefgh", text: "abcdefgh",
                  marks: [met, met, open], ok: false },
                { tag: "seven mixed", typed: "abc1234", text: "abc1234",
                  marks: [open, met, met], ok: false },
                { tag: "space and backtick dropped", typed: "ab c`d1234", text: "abcd1234",
                  marks: [met, met, met], ok: true },
                { tag: "cut at 64", typed: "a1".repeat(35), text: "a1".repeat(32),
                  marks: [met, met, met], ok: true }
            ]
        }

        function test_passwordRequirements(data) {
            auth.passwordResetState = 4
            typeInto("passwordField", data.typed)
            typeInto("confirmPasswordField", data.typed)
            compare(child("passwordField").text, data.text)
            compare(child("confirmPasswordField").text, data.text)
            const rows = ["lengthRequirement", "letterRequirement", "numberRequirement"]
            for (let i = 0; i < rows.length; ++i)
                compare(findChild(child(rows[i]), "mark").text, data.marks[i], rows[i])
            compare(child("resetButton").enabled, data.ok)
        }

        function test_resetFailureKeepsThePasswordStep() {
            auth.passwordResetState = 4
            auth.setOutcome("resetPassword", "failure", "")
            child("passwordField").text = "newpass12"
            child("confirmPasswordField").text = "newpass13"
            verify(!child("resetButton").enabled)
            verify(child("passwordMatchError").parent.visible)
            child("confirmPasswordField").text = "newpass12"
            click("resetButton")
            compare(auth.passwordResetState, 4)
            compare(child("errorText").text, "Failed to reset password")
            compare(child("passwordField").text, "newpass12")
        }

        function test_screenshot() {
            auth.passwordResetState = 6
            waitForRendering(view)
            const path = testHarness.screenshotPath("reset-view-completed.png")
            grabImage(view).save(path)
            verify(testHarness.fileExists(path))
        }

        // A resend passes through SendingCode: the contact step stands in while it runs, and the
        // code step comes back with the typed code and a fresh countdown.
        function test_resendShowsTheContactStepWhileItRuns() {
            auth.setOutcome("sendPasswordResetCode", "success")
            child("emailField").text = "u@example.com"
            click("sendCodeButton")
            child("codeField").text = "12"
            view.resendCooldown = 0
            auth.completionMode = "blocking"
            let seen = null
            function inspect() {
                seen = { contact: child("contactStep").visible, code: child("codeStep").visible,
                         link: child("resendLink").active }
                auth.completePending()
            }
            auth.waiting.connect(inspect)
            mouseClick(child("resendLink"))
            auth.waiting.disconnect(inspect)
            compare(seen, { contact: true, code: false, link: false })
            compare(auth.lastArguments("sendPasswordResetCode"), ["u@example.com"])
            verify(child("codeStep").visible)
            compare(child("codeField").text, "12")
            compare(view.resendCooldown, 60)
        }
    }
}
