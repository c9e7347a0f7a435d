import QtQuick
import appclient
import QtQuick.Controls
import QtQuick.Layouts

// The sign-in page: e-mail or mainland-China mobile number and a password. The shell switches
// pages on the navigation signals; this view never changes pages itself.
Rectangle {
    id: loginView

    readonly property bool isMobile: Qt.platform.os === "android" || Qt.platform.os === "ios"
    readonly property int labelFontSize: 13
    readonly property int bodyFontSize: 15
    property bool passwordVisible: false
    property string loginMode: "email"
    readonly property bool phoneMode: loginMode === "phone"

    readonly property color shellColor: Theme.authShellColor
    readonly property color accentColor: Theme.authAccentColor
    readonly property color accentDarkColor: Theme.authAccentStrongColor
    readonly property color accentHoverColor: Theme.authAccentHoverColor
    readonly property color accentPressedColor: Theme.authAccentPressedColor
    readonly property color textColor: Theme.authTextColor
    readonly property color fieldBorderColor: Theme.authFieldBorderColor
    readonly property color fieldFillColor: Theme.authFieldFillColor
    readonly property color fieldDisabledFillColor: Theme.authFieldDisabledFillColor
    readonly property color placeholderColor: Theme.authPlaceholderColor
    readonly property color dividerColor: Theme.authDividerColor
    readonly property color errorBackgroundColor: Theme.authErrorBackgroundColor
    readonly property color errorBorderColor: Theme.authErrorBorderColor
    readonly property color errorTextColor: Theme.authErrorTextColor
    readonly property color disabledButtonColor: Theme.authButtonDisabledColor
    readonly property color buttonTextColor: Theme.authButtonTextColor

    // Set while this view's own call into `auth` has not given the form back. The form follows
    // auth.isLoading; this only covers a call that returns before, or without, turning it on.
    property bool awaitingAuth: false
    readonly property bool formBusy: auth.isLoading || awaitingAuth

    property alias loginScroll: shell.scroller
    property alias loginForm: shell.form
    property alias phoneField: phoneInput.field
    property alias errorText: errorBanner.label
    // What the form last said of the shown account (why its start-up sign-in has not gone
    // through yet): a later word replaces it, never a message of the user's own attempt.
    property string accountNotice: ""

    signal navigateToRegister()
    signal navigateToResetPassword(string mode)

    color: "transparent"

    function callAuth(operation) {
        awaitingAuth = true
        try {
            operation()
        } finally {
            // A call that returned without an outcome must not leave the form disabled.
            if (!auth.isLoading)
                awaitingAuth = false
        }
    }

    function resetForm(clearEmail) {
        if (clearEmail)
            emailField.text = ""
        loginMode = "email"
        phoneField.text = ""
        passwordField.text = ""
        passwordVisible = false
        errorText.text = ""
        loginScroll.contentY = 0
        if (clearEmail)
            showUnrestoredAccount()
    }

    // A start that could not restore the stored session (no secret service, or a sign-in that
    // failed for a passing reason and is tried again) still shows whose it was: only the password
    // is asked for, and the form says why.
    function showUnrestoredAccount() {
        const account = auth.unrestoredAccount || ({})
        if (account.loginType === "mobile" && account.telephone) {
            loginMode = "phone"
            phoneField.text = account.telephone
        } else if (account.email) {
            emailField.text = account.email
        }
        showAccountNotice()
    }

    function showAccountNotice() {
        const account = auth.unrestoredAccount || ({})
        const notice = account.error ? Translations.translateError(account.error) : ""
        if (errorText.text === "" || errorText.text === accountNotice)
            errorText.text = notice
        accountNotice = notice
    }

    function switchLoginMode(mode) {
        loginMode = mode
        phoneField.text = ""
        passwordField.text = ""
        passwordVisible = false
        errorText.text = ""
        focusFirstField()
    }

    function openPasswordReset() {
        navigateToResetPassword(phoneMode ? "phone" : "email")
    }

    function clearErrorOnEdit() {
        if (errorText.text !== "")
            errorText.text = ""
    }

    function submitLogin() {
        errorText.text = ""
        const password = passwordField.text
        if (!phoneMode) {
            const email = AuthValidation.normalizedEmail(emailField.text)
            if (!AuthValidation.validEmailAddress(email)) {
                errorText.text = Translations.t("error_invalid_email")
                return
            }
            callAuth(function() { auth.login(email, password) })
            return
        }
        const phone = phoneField.text
        if (!AuthValidation.validChinaPhone(phone)) {
            errorText.text = Translations.t("error_invalid_phone")
            return
        }
        callAuth(function() { auth.loginWithPhonePassword(phone, password) })
    }

    // Keyboard focus starts in the first field still to fill whenever the form (or its contact
    // field) changes: the password once the account is shown.
    function focusFirstField() {
        if (!visible)
            return
        const contact = phoneMode ? phoneField : emailField
        if (contact.text !== "" && passwordField.text === "")
            passwordField.forceActiveFocus()
        else
            contact.forceActiveFocus()
    }

    onVisibleChanged: {
        if (visible && !auth.isLoggedIn)
            resetForm(true)
        focusFirstField()
    }
    Component.onCompleted: {
        if (!auth.isLoggedIn)
            showUnrestoredAccount()
        focusFirstField()
    }

    Connections {
        target: auth
        function onIsLoadingChanged() {
            if (!auth.isLoading)
                loginView.awaitingAuth = false
        }
        function onIsLoggedInChanged() {
            if (!auth.isLoggedIn)
                loginView.resetForm(true)
        }
        function onLoginSucceeded() {
            loginView.resetForm(false)
        }
        function onLoginFailed(error) {
            loginView.errorText.text = Translations.translateError(error)
        }
        // The session start ends after this view may have been shown; the keyboard moves on to
        // the password only from the contact field it filled.
        function onUnrestoredAccountChanged() {
            if (auth.isLoggedIn)
                return
            loginView.showAccountNotice()
            if (emailField.text !== "" || phoneField.text !== "")
                return
            const typing = emailField.activeFocus || phoneField.activeFocus
            loginView.showUnrestoredAccount()
            if (typing)
                loginView.focusFirstField()
        }
    }

    AuthCard {
        id: shell
        isMobile: loginView.isMobile
        desktopMinimumHeight: 560
        mobileMinimumHeight: 620
        color: loginView.shellColor

        Item {
            Layout.preferredHeight: loginView.isMobile ? 0 : 8
            Layout.fillHeight: loginView.isMobile
        }

        AuthNetworkNotice {
            textColor: loginView.textColor
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 8

            AuthFieldLabel {
                text: loginView.phoneMode ? Translations.t("phone_number") : Translations.t("email")
            }
            AuthTextField {
                id: emailField
                objectName: "emailField"
                visible: !loginView.phoneMode
                enabled: !loginView.formBusy
                placeholderText: Translations.t("email")
                inputMethodHints: Qt.ImhEmailCharactersOnly
                onTextEdited: loginView.clearErrorOnEdit()
                // Return goes on to the password, as Tab does.
                onAccepted: passwordField.forceActiveFocus(Qt.TabFocusReason)
            }
            AuthPhoneField {
                id: phoneInput
                objectName: "phoneInput"
                visible: loginView.phoneMode
                enabled: !loginView.formBusy
                onTextEdited: loginView.clearErrorOnEdit()
                onAccepted: passwordField.forceActiveFocus(Qt.TabFocusReason)
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 8

            AuthFieldLabel {
                text: Translations.t("password")
            }
            AuthPasswordField {
                id: passwordField
                objectName: "passwordField"
                enabled: !loginView.formBusy
                placeholderText: Translations.t("password")
                revealed: loginView.passwordVisible
                onEyeClicked: loginView.passwordVisible = !loginView.passwordVisible
                onTextEdited: loginView.clearErrorOnEdit()
                onAccepted: {
                    if (loginButton.enabled)
                        loginButton.clicked()
                }
            }
            Item {
                id: forgotRow
                objectName: "forgotRow"
                Layout.fillWidth: true
                implicitHeight: forgotLink.implicitHeight
                // Tab reaches the link as well; a click never focuses it.
                activeFocusOnTab: true
                Keys.onReturnPressed: loginView.openPasswordReset()
                Keys.onEnterPressed: loginView.openPasswordReset()
                Keys.onSpacePressed: loginView.openPasswordReset()

                Text {
                    id: forgotLink
                    objectName: "forgotLink"
                    anchors.right: parent.right
                    text: Translations.t("forgot_password")
                    textFormat: Text.PlainText
                    color: loginView.accentDarkColor
                    font.pixelSize: loginView.labelFontSize
                    font.weight: Theme.bodyFontWeight

                    FocusRing {
                        shown: forgotRow.activeFocus
                        controlRadius: 4
                    }
                }
                MouseArea {
                    objectName: "forgotArea"
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: loginView.openPasswordReset()
                }
            }
        }

        AuthBanner {
            id: errorBanner
            label.objectName: "errorText"
            // A message never pushes the sign-in button out of sight.
            onVisibleChanged: if (visible) shell.reveal([errorBanner, loginButton])
        }

        AuthPrimaryButton {
            id: loginButton
            objectName: "loginButton"
            busy: auth.isLoading
            idleText: Translations.t("login")
            busyText: Translations.t("logging_in")
            enabled: !loginView.formBusy
                     && (loginView.phoneMode
                         ? AuthValidation.validChinaPhone(phoneInput.text)
                           && passwordField.text !== ""
                         : emailField.text !== "" && passwordField.text !== "")
            onClicked: loginView.submitLogin()
        }

        AuthDividerLine {
            color: loginView.dividerColor
        }

        AuthLinkButton {
            id: switchLoginMethodButton
            objectName: "switchLoginMethodButton"
            enabled: !loginView.formBusy
            text: loginView.phoneMode ? Translations.t("login_with_email")
                                      : Translations.t("login_with_phone")
            onClicked: loginView.switchLoginMode(loginView.phoneMode ? "email" : "phone")
        }

        AuthLinkButton {
            id: registerLinkButton
            objectName: "registerLinkButton"
            enabled: !loginView.formBusy
            text: Translations.t("no_account")
            onClicked: loginView.navigateToRegister()
        }

        Item {
            Layout.fillHeight: true
        }
    }
}
