import QtQuick
import QtTest
import appclient

// The sign-in views in the main window as a user meets them: at the smallest and the preferred
// window size and in every language, the buttons that end a form and the way back lie wholly
// inside the window once the page is scrolled to them with the mouse wheel; each view opens with
// its first field focused; and the keyboard alone (Tab, Return) signs in, with a focus ring on
// each button and link on the way.
TestCase {
    id: testCase
    name: "SignInWindow"
    when: windowShown

    Component {
        id: mainComponent
        Main {}
    }

    function init() {
        versionChecker.isChecking = false
        versionChecker.checked = false
        versionChecker.updateRequired = false
        versionChecker.canUseApp = false
        versionChecker.updateAvailable = false
        auth.resetFake()
        auth.isInitializing = false
        trayHandler.available = true
        announcement.popupAnnouncements = []
    }

    function cleanup() {
        Translations.currentLanguage = "en"
    }

    // The window at `size`, its start-up over, showing the sign-in view.
    function openSignIn(size) {
        const win = createTemporaryObject(mainComponent, testCase,
                                          { desktopAvailableContentSize: Qt.size(1920, 1040) })
        verify(win, "Main could not be created")
        win.width = size.width
        win.height = size.height
        versionChecker.checked = true
        versionChecker.canUseApp = true
        versionChecker.checkFinished(false)
        const overlay = findChild(win, "loadingOverlay")
        tryVerify(function () { return !overlay.active }, 5000, "the start-up curtain stayed")
        // What lies beneath is seen once a frame without the curtain is on screen.
        verify(testHarness.waitForPresentation(win), "no frame without the curtain")
        const shell = findChild(win, "mainContent")
        shell.showLoginPage()
        tryVerify(function () { return visibleChild(win, "loginView") !== null })
        compare([win.width, win.height], [size.width, size.height])
        return win
    }

    // The shown item of that name (hidden views keep theirs).
    function visibleChild(root, name) {
        const item = findChild(root, name)
        if (!item)
            return null
        for (let up = item; up; up = up.parent) {
            if (!up.visible)
                return null
        }
        return item
    }

    function shown(win, name) {
        let item = null
        tryVerify(function () { return (item = visibleChild(win, name)) !== null }, 5000,
                  name + " not shown")
        return item
    }

    // The page scroller of the sign-in view that holds `item`.
    function pageOf(item) {
        for (let up = item.parent; up; up = up.parent) {
            if (up.objectName === "signInCard")
                return up.parent.parent
        }
        fail("no sign-in page around " + item.objectName)
    }

    function sceneRect(item) {
        return item.mapToItem(null, 0, 0, item.width, item.height)
    }

    function contains(outer, inner) {
        return inner.x >= outer.x - 0.5 && inner.y >= outer.y - 0.5
                && inner.x + inner.width <= outer.x + outer.width + 0.5
                && inner.y + inner.height <= outer.y + outer.height + 0.5
    }

    function describe(rect) {
        return Math.round(rect.x) + "," + Math.round(rect.y) + " " + Math.round(rect.width) + "x"
                + Math.round(rect.height)
    }

    // Scrolls the page to the item with the mouse wheel, as a user would, then checks that it
    // lies wholly inside the window and inside the page's visible part (not under the header or
    // past the page's edge).
    function checkReachable(win, item, label) {
        const scroller = pageOf(item)
        waitForItemPolished(scroller.contentItem.children[0].children[0])
        for (let step = 0; step < 60; ++step) {
            const view = sceneRect(scroller)
            const box = sceneRect(item)
            if (contains(view, box))
                break
            const down = box.y + box.height > view.y + view.height
            mouseWheel(scroller, 4, scroller.height / 2, 0, down ? -120 : 120)
            tryVerify(function () { return !scroller.moving }, 3000)
        }
        const box = sceneRect(item)
        verify(contains(Qt.rect(0, 0, win.width, win.height), box),
               label + " at " + describe(box) + " outside the window " + win.width + "x"
               + win.height)
        verify(contains(sceneRect(scroller), box),
               label + " at " + describe(box) + " outside the page " + describe(sceneRect(scroller)))
        verify(item.visible && item.width > 0 && item.height > 0, label)
    }

    function test_buttonsReachable_data() {
        const rows = []
        for (const size of [Qt.size(360, 560), Qt.size(400, 900)]) {
            for (const language of ["en", "zh", "zh-Hant"])
                rows.push({ tag: size.width + "x" + size.height + " " + language, size: size,
                            language: language })
        }
        return rows
    }

    function test_buttonsReachable(data) {
        Translations.currentLanguage = data.language
        const win = openSignIn(data.size)
        const shell = findChild(win, "mainContent")

        // Sign-in, with a message over the button.
        const login = shown(win, "loginView")
        findChild(login, "emailField").text = "x"
        findChild(login, "passwordField").text = "pw"
        login.submitLogin()
        verify(findChild(login, "errorText").text !== "")
        checkReachable(win, findChild(login, "loginButton"), "Login")
        checkReachable(win, findChild(login, "registerLinkButton"), "the registration link")

        // Registration at its longest: the password step with both notes.
        shell.showRegisterPage()
        const register = shown(win, "registerView")
        auth.registrationState = 4
        findChild(register, "passwordField").text = "abc"
        findChild(register, "confirmPasswordField").text = "abd"
        findChild(register, "errorText").text = Translations.t("error_invalid_email")
        verify(findChild(register, "passwordMatchError").visible)
        checkReachable(win, findChild(register, "createButton"), "Create Account")
        checkReachable(win, findChild(register, "loginLinkButton"), "the way back to sign-in")

        // Password reset: the contact step, then the new password with both notes.
        findChild(register, "loginLinkButton").clicked()
        shell.showResetPasswordPage("email")
        const reset = shown(win, "resetPasswordView")
        checkReachable(win, findChild(reset, "sendCodeButton"), "Send Verification Code")
        checkReachable(win, findChild(reset, "loginLinkButton"), "Back to Login")
        auth.passwordResetState = 4
        findChild(reset, "passwordField").text = "abc"
        findChild(reset, "confirmPasswordField").text = "abd"
        findChild(reset, "errorText").text = Translations.t("error_invalid_email")
        checkReachable(win, findChild(reset, "resetButton"), "Reset Password")
        checkReachable(win, findChild(reset, "loginLinkButton"), "Back to Login")
        if (data.size.height === 560 && data.language === "en")
            verify(testHarness.saveScreenshot(win, "signin-reset-360x560.png"))
    }

    // A message that appears above the button (a refused sign-in) never leaves the button out
    // of sight: the page scrolls to show both.
    function test_messageKeepsTheButtonInView() {
        const win = openSignIn(Qt.size(360, 560))
        const login = shown(win, "loginView")
        const scroller = pageOf(findChild(login, "loginButton"))
        scroller.contentY = Math.max(0, scroller.contentHeight - scroller.height)
        findChild(login, "emailField").text = "u@example.com"
        findChild(login, "passwordField").text = "secret"
        auth.setOutcome("login", "failure", "A long refusal from the panel that takes more than "
                        + "one line of the banner to say that the account is not known here.")
        mouseClick(findChild(login, "loginButton"))
        const banner = findChild(login, "errorText").parent
        verify(banner.visible)
        const button = findChild(login, "loginButton")
        tryVerify(function () {
            return banner.height > 0 && contains(sceneRect(scroller), sceneRect(banner))
                    && contains(sceneRect(scroller), sceneRect(button))
        }, 3000, "banner " + describe(sceneRect(banner)) + ", button " + describe(sceneRect(button))
                  + " in " + describe(sceneRect(scroller)))
    }

    function focusRingShown(item) {
        const ring = findChild(item, "focusRing")
        return ring !== null && ring.visible
    }

    // Tab until `item` has the focus (at most `limit` presses); every stop is scrolled into view.
    function tabTo(win, item, limit) {
        for (let i = 0; i < limit && !item.activeFocus; ++i) {
            keyClick(Qt.Key_Tab)
            const focused = win.activeFocusItem
            if (focused) {
                // The page scrolls each stop into view.
                let up = focused
                while (up && up.objectName !== "signInCard")
                    up = up.parent
                if (up)
                    tryVerify(function () {
                        return contains(sceneRect(up.parent.parent), sceneRect(focused))
                    }, 3000, (focused.objectName || String(focused)) + " focused out of view at "
                       + describe(sceneRect(focused)))
            }
        }
        verify(item.activeFocus, (item.objectName || String(item)) + " not reached by Tab")
    }

    function typeText(text) {
        for (let i = 0; i < text.length; ++i)
            keyClick(text[i])
    }

    function activate(win) {
        win.requestActivate()
        tryVerify(function () { return win.active }, 5000, "the window did not take the keyboard")
    }

    // The smallest window, signed in by keyboard alone.
    function test_signInByKeyboard() {
        const win = openSignIn(Qt.size(360, 560))
        activate(win)
        const login = shown(win, "loginView")
        const email = findChild(login, "emailField")
        tryVerify(function () { return email.activeFocus }, 3000, "the view opened unfocused")
        typeText("u@example.com")
        keyClick(Qt.Key_Tab)
        const password = findChild(login, "passwordField")
        verify(password.activeFocus)
        typeText("secret")
        const forgot = findChild(login, "forgotRow")
        tabTo(win, forgot, 3)
        verify(focusRingShown(forgot), "no ring on the forgot-password link")
        const button = findChild(login, "loginButton")
        tabTo(win, button, 3)
        verify(focusRingShown(button), "no ring on the sign-in button")
        auth.setOutcome("login", "success")
        keyClick(Qt.Key_Return)
        compare(auth.lastArguments("login"), ["u@example.com", "secret"])
        verify(auth.isLoggedIn)
        const shell = findChild(win, "mainContent")
        tryCompare(shell, "authPage", "")
        verify(visibleChild(win, "subscriptionsPage"), "the signed-in window shows no connect page")
    }

    // Registration and reset by keyboard: the first field on opening, the code field once a code
    // is sent, the links by Tab and Return, and a click leaves no ring.
    function test_stepsFocusTheirFirstField() {
        const win = openSignIn(Qt.size(360, 560))
        activate(win)
        const login = shown(win, "loginView")
        const registerLink = findChild(login, "registerLinkButton")
        checkReachable(win, registerLink, "the registration link")
        mouseClick(registerLink)
        verify(!focusRingShown(registerLink), "a click drew the focus ring")
        const register = shown(win, "registerView")
        const email = findChild(register, "emailField")
        tryVerify(function () { return email.activeFocus })
        typeText("new@example.com")
        auth.setOutcome("sendVerificationCode", "success")
        tabTo(win, findChild(register, "sendCodeButton"), 3)
        keyClick(Qt.Key_Return)
        compare(auth.callCount("sendVerificationCode"), 1)
        const code = findChild(register, "codeField")
        tryVerify(function () { return code.activeFocus }, 3000, "the code field was not focused")
        auth.setOutcome("verifyCode", "success")
        typeText("123456")
        keyClick(Qt.Key_Return)
        const password = findChild(register, "passwordField")
        tryVerify(function () { return password.activeFocus })

        const back = findChild(register, "loginLinkButton")
        tabTo(win, back, 8)
        verify(focusRingShown(back))
        keyClick(Qt.Key_Return)
        compare(findChild(win, "mainContent").authPage, "login")
        tryVerify(function () { return findChild(login, "emailField").activeFocus })

        // The forgot-password link by keyboard opens the reset view on its first field.
        tabTo(win, findChild(login, "forgotRow"), 4)
        keyClick(Qt.Key_Return)
        const reset = shown(win, "resetPasswordView")
        tryVerify(function () { return findChild(reset, "emailField").activeFocus })
        const backToLogin = findChild(reset, "loginLinkButton")
        tabTo(win, backToLogin, 5)
        keyClick(Qt.Key_Enter)
        compare(findChild(win, "mainContent").authPage, "login")
    }
    // A start that could not restore the stored session shows its account's e-mail: the
    // keyboard waits in the empty password field, whether the account was known as the window
    // opened or only once the sign-in view had shown.
    function test_shownAccountFocusesThePassword_data() {
        return [{ tag: "known at start", early: true },
                { tag: "known after the view showed", early: false }]
    }

    function test_shownAccountFocusesThePassword(data) {
        const account = { loginType: "email", email: "a@b.c", telephone: "" }
        if (data.early)
            auth.unrestoredAccount = account
        const win = openSignIn(Qt.size(400, 900))
        const login = shown(win, "loginView")
        const email = findChild(login, "emailField")
        const password = findChild(login, "passwordField")
        if (!data.early) {
            tryVerify(function () { return email.activeFocus }, 3000, "the view opened unfocused")
            auth.unrestoredAccount = account
        }
        compare(email.text, "a@b.c")
        tryVerify(function () { return password.activeFocus }, 3000,
                  "the keyboard is on " + win.activeFocusItem)
    }

    // Return in the contact field: on the sign-in view it goes on to the password, on
    // registration and reset it sends the code, as the button under the field does. The three
    // views show one and the same telephone prefix.
    function test_returnInTheContactField_data() {
        return [
            { tag: "login, e-mail", view: "login", phone: false, text: "u@example.com" },
            { tag: "login, telephone", view: "login", phone: true, text: "13800138000" },
            { tag: "register, e-mail", view: "register", phone: false, text: "n@example.com",
              call: "sendVerificationCode", args: ["n@example.com"] },
            { tag: "register, telephone", view: "register", phone: true, text: "13800138000",
              call: "sendPhoneVerificationCode", args: ["13800138000"] },
            { tag: "reset, e-mail", view: "reset", phone: false, text: "n@example.com",
              call: "sendPasswordResetCode", args: ["n@example.com"] },
            { tag: "reset, telephone", view: "reset", phone: true, text: "13800138000",
              call: "sendPhonePasswordResetCode", args: ["13800138000"] }
        ]
    }

    function test_returnInTheContactField(data) {
        auth.phoneRegistrationEnabled = true
        const win = openSignIn(Qt.size(360, 560))
        activate(win)
        const shell = findChild(win, "mainContent")
        const names = { login: "loginView", register: "registerView", reset: "resetPasswordView" }
        if (data.view === "register")
            shell.showRegisterPage()
        else if (data.view === "reset")
            shell.showResetPasswordPage(data.phone ? "phone" : "email")
        const view = shown(win, names[data.view])
        if (data.phone && data.view === "login")
            view.switchLoginMode("phone")
        else if (data.phone && data.view === "register")
            view.switchRegistrationMode("phone")
        const field = findChild(view, data.phone ? "phoneField" : "emailField")
        tryVerify(function () { return field.activeFocus }, 3000, "the field has no keyboard")
        typeText(data.text)
        if (data.call)
            auth.setOutcome(data.call, "success")
        keyClick(Qt.Key_Return)
        if (data.call) {
            compare(auth.callCount(data.call), 1, "Return sent no code")
            compare(auth.lastArguments(data.call), data.args)
        } else {
            verify(findChild(view, "passwordField").activeFocus, "Return did not go on")
            compare(auth.callCount("login") + auth.callCount("loginWithPhonePassword"), 0)
        }
        if (data.phone) {
            const prefix = findChild(view, "phoneInput").prefix
            compare(prefix, "CN +86")
        }
    }
}
