import QtQuick
import appclient
import QtQuick.Controls
import QtQuick.Layouts

// Registration: contact step, code step and password step, each shown by
// auth.registrationState alone; the view keeps no progress of its own.
Rectangle {
    id: registerView

    property bool active: false
    readonly property bool isMobile: Qt.platform.os === "android" || Qt.platform.os === "ios"
    property string registrationMode: "email"
    readonly property bool phoneMode: registrationMode === "phone"
    property string pendingEmail: ""
    property string pendingPhone: ""
    property int resendCooldown: 0
    readonly property int resendCooldownSeconds: 60
    property bool passwordsVisible: false
    property bool initialized: false

    readonly property int stateIdle: 0
    readonly property int stateSendingCode: 1
    readonly property int stateCodeSent: 2
    readonly property int stateVerifyingCode: 3
    readonly property int stateCodeVerified: 4
    readonly property int stateRegistering: 5
    readonly property int stateCompleted: 6

    readonly property color shellColor: Theme.authShellColor
    readonly property color accentColor: Theme.authAccentColor
    readonly property color accentDarkColor: Theme.authAccentStrongColor
    readonly property color accentHoverColor: Theme.authAccentHoverColor
    readonly property color accentPressedColor: Theme.authAccentPressedColor
    readonly property color textColor: Theme.authTextColor
    readonly property color mutedTextColor: Theme.authMutedTextColor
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
    readonly property int labelFontSize: 13
    readonly property int bodyFontSize: 15
    readonly property int metaFontSize: 12

    // Set while this view's own call into `auth` has not given the form back (see LoginView).
    property bool awaitingAuth: false
    readonly property bool formBusy: auth.isLoading || awaitingAuth

    property alias registerScroll: shell.scroller
    property alias registerForm: shell.form
    property alias phoneField: phoneInput.field
    property alias errorText: errorBanner.label
    property alias passwordMatchError: mismatchNote.label

    signal navigateToLogin()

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

    function clearErrors() {
        errorText.text = ""
    }

    function pendingContactLabel() {
        return phoneMode ? "+86 " + pendingPhone : pendingEmail
    }

    function resetFields() {
        pendingEmail = ""
        pendingPhone = ""
        resendCooldown = 0
        passwordsVisible = false
        emailField.text = ""
        phoneField.text = ""
        codeField.text = ""
        passwordField.text = ""
        confirmPasswordField.text = ""
        inviteCodeField.text = ""
        clearErrors()
        registerScroll.contentY = 0
    }

    function resetForm() {
        auth.resetRegistrationState()
        registrationMode = "email"
        resetFields()
    }

    function switchRegistrationMode(mode) {
        auth.resetRegistrationState()
        registrationMode = mode
        resetFields()
        focusFirstField()
    }

    function sendRegistrationCode() {
        clearErrors()
        if (phoneMode) {
            const phone = phoneField.text
            if (!AuthValidation.validChinaPhone(phone)) {
                errorText.text = Translations.t("error_invalid_phone")
                return
            }
            pendingPhone = phone
            callAuth(function() { auth.sendPhoneVerificationCode(phone) })
            return
        }
        const email = AuthValidation.normalizedEmail(emailField.text)
        if (!AuthValidation.validEmailAddress(email)) {
            errorText.text = Translations.t("error_invalid_email")
            return
        }
        if (!AuthValidation.registerEmailAliasAllowed(email)) {
            errorText.text = Translations.t("error_email_alias_not_allowed")
            return
        }
        pendingEmail = email
        callAuth(function() { auth.sendVerificationCode(email) })
    }

    function resendRegistrationCode() {
        const phone = pendingPhone
        const email = pendingEmail
        if (phoneMode)
            callAuth(function() { auth.sendPhoneVerificationCode(phone) })
        else
            callAuth(function() { auth.sendVerificationCode(email) })
    }

    function verifyRegistrationCode() {
        clearErrors()
        const code = codeField.text
        const phone = pendingPhone
        const email = pendingEmail
        if (phoneMode)
            callAuth(function() { auth.verifyPhoneCode(phone, code) })
        else
            callAuth(function() { auth.verifyCode(email, code) })
    }

    function createAccount() {
        clearErrors()
        const password = passwordField.text
        const invite = inviteCodeField.text
        const phone = pendingPhone
        const email = pendingEmail
        if (phoneMode)
            callAuth(function() { auth.registerPhoneAccount(phone, password, invite) })
        else
            callAuth(function() { auth.registerAccount(email, password, invite) })
    }

    // Keyboard focus starts in the first field of the step in view: the contact field when the
    // view opens or changes method, the code field once a code is sent, the new password once
    // the code is verified.
    function focusFirstField() {
        if (!visible || !active)
            return
        const state = auth.registrationState
        if (state === stateCodeSent || state === stateVerifyingCode)
            codeField.forceActiveFocus()
        else if (state === stateCodeVerified || state === stateRegistering)
            passwordField.forceActiveFocus()
        else if (phoneMode)
            phoneField.forceActiveFocus()
        else
            emailField.forceActiveFocus()
    }

    // What the user must see of a step when a message shows: the message and the step's button.
    function revealMessage(banner) {
        const state = auth.registrationState
        const button = (state === stateCodeSent || state === stateVerifyingCode) ? verifyButton
                     : (state === stateCodeVerified || state === stateRegistering) ? createButton
                     : sendCodeButton
        shell.reveal([banner, button])
    }

    onActiveChanged: {
        if (initialized)
            resetForm()
        focusFirstField()
    }
    onVisibleChanged: focusFirstField()

    Component.onCompleted: {
        initialized = true
        if (active)
            resetForm()
        focusFirstField()
    }

    Timer {
        id: resendTimer
        interval: 1000
        repeat: true
        running: registerView.resendCooldown > 0
        onTriggered: registerView.resendCooldown = Math.max(0, registerView.resendCooldown - 1)
    }

    Connections {
        target: auth
        function onIsLoadingChanged() {
            if (!auth.isLoading)
                registerView.awaitingAuth = false
        }
        function onVerificationCodeFailed(error) {
            registerView.errorText.text = Translations.translateError(error)
        }
        function onCodeVerificationFailed(error) {
            registerView.errorText.text = Translations.translateError(error)
        }
        function onRegistrationFailed(error) {
            registerView.errorText.text = Translations.translateError(error)
        }
        function onVerificationCodeSent() {
            registerView.clearErrors()
            registerView.resendCooldown = registerView.resendCooldownSeconds
            registerView.registerScroll.contentY = 0
            registerView.focusFirstField()
        }
        function onCodeVerified() {
            registerView.clearErrors()
            registerView.registerScroll.contentY = 0
            registerView.focusFirstField()
        }
        function onRegistrationMethodsChanged() {
            if (!auth.phoneRegistrationEnabled && registerView.phoneMode)
                registerView.switchRegistrationMode("email")
        }
    }

    AuthCard {
        id: shell
        isMobile: registerView.isMobile
        desktopMinimumHeight: 620
        mobileMinimumHeight: 660
        color: registerView.shellColor

        Item {
            Layout.preferredHeight: registerView.isMobile ? 0 : 8
            Layout.fillHeight: registerView.isMobile
        }

        AuthNetworkNotice {
            textColor: registerView.textColor
        }

        // Contact step.
        ColumnLayout {
            objectName: "contactStep"
            Layout.fillWidth: true
            spacing: 8
            visible: auth.registrationState === registerView.stateIdle
                     || auth.registrationState === registerView.stateSendingCode

            AuthFieldLabel {
                text: registerView.phoneMode ? Translations.t("phone_number") : Translations.t("email")
            }
            AuthTextField {
                id: emailField
                objectName: "emailField"
                visible: !registerView.phoneMode
                enabled: !registerView.formBusy
                placeholderText: Translations.t("email")
                inputMethodHints: Qt.ImhEmailCharactersOnly
                onTextEdited: registerView.clearErrors()
                // Return sends the code, as the button under it does.
                onAccepted: if (sendCodeButton.enabled) sendCodeButton.clicked()
            }
            AuthPhoneField {
                id: phoneInput
                objectName: "phoneInput"
                visible: registerView.phoneMode
                enabled: !registerView.formBusy
                onTextEdited: registerView.clearErrors()
                onAccepted: if (sendCodeButton.enabled) sendCodeButton.clicked()
            }
            AuthPrimaryButton {
                id: sendCodeButton
                objectName: "sendCodeButton"
                Layout.topMargin: registerView.isMobile ? 8 : 10
                busy: auth.isLoading
                idleText: Translations.t("send_verification_code")
                busyText: Translations.t("sending")
                enabled: !registerView.formBusy
                         && (registerView.phoneMode
                             ? AuthValidation.validChinaPhone(phoneInput.text)
                             : emailField.text !== "")
                onClicked: registerView.sendRegistrationCode()
            }
        }

        // Code step.
        ColumnLayout {
            objectName: "codeStep"
            Layout.fillWidth: true
            spacing: 14
            visible: auth.registrationState === registerView.stateCodeSent
                     || auth.registrationState === registerView.stateVerifyingCode

            Text {
                objectName: "codeHint"
                Layout.fillWidth: true
                text: Translations.t("enter_code_sent_to") + " " + registerView.pendingContactLabel()
                textFormat: Text.PlainText
                color: registerView.mutedTextColor
                font.pixelSize: registerView.labelFontSize
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignLeft
            }
            AuthTextField {
                id: codeField
                objectName: "codeField"
                enabled: !registerView.formBusy
                placeholderText: Translations.t("verification_code")
                inputMethodHints: Qt.ImhDigitsOnly
                maximumLength: 6
                onTextEdited: registerView.clearErrors()
                onAccepted: {
                    if (verifyButton.enabled)
                        verifyButton.clicked()
                }
            }
            AuthResendLink {
                id: resendRow
                cooldown: registerView.resendCooldown
                busy: registerView.formBusy
                onResendRequested: registerView.resendRegistrationCode()
            }
            AuthPrimaryButton {
                id: verifyButton
                objectName: "verifyButton"
                busy: auth.isLoading
                idleText: Translations.t("confirm")
                busyText: Translations.t("verifying")
                enabled: !registerView.formBusy && codeField.text !== ""
                onClicked: registerView.verifyRegistrationCode()
            }
        }

        // Password step.
        ColumnLayout {
            objectName: "passwordStep"
            Layout.fillWidth: true
            spacing: 8
            visible: auth.registrationState === registerView.stateCodeVerified
                     || auth.registrationState === registerView.stateRegistering

            AuthFieldLabel {
                text: Translations.t("password")
            }
            AuthPasswordField {
                id: passwordField
                objectName: "passwordField"
                enabled: !registerView.formBusy
                placeholderText: Translations.t("password")
                maximumLength: AuthValidation.maxPasswordLength
                validator: RegularExpressionValidator {
                    regularExpression: AuthValidation.passwordFieldFilter
                }
                revealed: registerView.passwordsVisible
                onEyeClicked: registerView.passwordsVisible = !registerView.passwordsVisible
                onTextEdited: registerView.clearErrors()
            }
            AuthRequirementChecklist {
                objectName: "requirementChecklist"
                minLength: AuthValidation.minPasswordLength
                maxLength: AuthValidation.maxPasswordLength
                lengthMet: AuthValidation.passwordLengthValid(passwordField.text)
                letterMet: AuthValidation.passwordHasLetter(passwordField.text)
                numberMet: AuthValidation.passwordHasNumber(passwordField.text)
            }
            AuthFieldLabel {
                text: Translations.t("confirm_password")
            }
            AuthPasswordField {
                id: confirmPasswordField
                objectName: "confirmPasswordField"
                enabled: !registerView.formBusy
                placeholderText: Translations.t("confirm_password")
                maximumLength: AuthValidation.maxPasswordLength
                validator: RegularExpressionValidator {
                    regularExpression: AuthValidation.passwordFieldFilter
                }
                revealed: registerView.passwordsVisible
                onEyeClicked: registerView.passwordsVisible = !registerView.passwordsVisible
                onTextEdited: registerView.clearErrors()
                onAccepted: {
                    if (createButton.enabled)
                        createButton.clicked()
                }
            }
            // Under the field it is about, before the invitation code.
            AuthBanner {
                id: mismatchNote
                label.objectName: "passwordMatchError"
                text: Translations.t("passwords_no_match")
                visible: confirmPasswordField.text !== ""
                         && passwordField.text !== confirmPasswordField.text
                // The note never pushes the step's button out of sight.
                onVisibleChanged: if (visible) registerView.revealMessage(mismatchNote)
            }
            AuthFieldLabel {
                text: Translations.t("invite_code_optional")
            }
            AuthTextField {
                id: inviteCodeField
                objectName: "inviteCodeField"
                enabled: !registerView.formBusy
                placeholderText: Translations.t("invite_code_optional")
                onTextEdited: registerView.clearErrors()
            }
            AuthPrimaryButton {
                id: createButton
                objectName: "createButton"
                Layout.topMargin: registerView.isMobile ? 8 : 10
                busy: auth.isLoading
                idleText: Translations.t("create_account")
                busyText: Translations.t("creating_account")
                enabled: !registerView.formBusy
                         && AuthValidation.passwordMeetsRequirements(passwordField.text)
                         && passwordField.text === confirmPasswordField.text
                onClicked: registerView.createAccount()
            }
        }

        AuthBanner {
            id: errorBanner
            label.objectName: "errorText"
            onVisibleChanged: if (visible) registerView.revealMessage(errorBanner)
        }

        AuthDividerLine {
            color: registerView.dividerColor
        }

        AuthLinkButton {
            id: switchRegisterMethodButton
            objectName: "switchRegisterMethodButton"
            visible: auth.phoneRegistrationEnabled
            enabled: !registerView.formBusy
            disabledTextColor: registerView.mutedTextColor
            text: registerView.phoneMode ? Translations.t("register_with_email")
                                         : Translations.t("register_with_phone")
            onClicked: registerView.switchRegistrationMode(registerView.phoneMode ? "email" : "phone")
        }

        AuthLinkButton {
            id: loginLinkButton
            objectName: "loginLinkButton"
            enabled: !registerView.formBusy
            text: Translations.t("have_account")
            onClicked: {
                auth.resetRegistrationState()
                registerView.navigateToLogin()
            }
        }

        Item {
            Layout.fillHeight: true
        }
    }
}
