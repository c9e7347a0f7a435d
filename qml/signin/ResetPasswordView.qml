import QtQuick
import appclient
import QtQuick.Controls
import QtQuick.Layouts

// Password reset: contact step, code step, new password and the completion panel, each shown by
// auth.passwordResetState alone. The reset method belongs to the host (resetMode); the view
// only asks for the other one.
Rectangle {
    id: resetView

    property bool active: false
    property string resetMode: "email"
    readonly property bool isMobile: Qt.platform.os === "android" || Qt.platform.os === "ios"
    property string pendingEmail: ""
    property string pendingPhone: ""
    property int resendCooldown: 0
    property bool passwordsVisible: false
    property bool initialized: false
    readonly property bool phoneMode: resetMode === "phone"
    readonly property int resendCooldownSeconds: 60

    readonly property int stateIdle: 0
    readonly property int stateSendingCode: 1
    readonly property int stateCodeSent: 2
    readonly property int stateVerifyingCode: 3
    readonly property int stateCodeVerified: 4
    readonly property int stateResetting: 5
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
    readonly property color successBackgroundColor: Theme.authSuccessBackgroundColor
    readonly property color successBorderColor: Theme.authSuccessBorderColor
    readonly property color successTextColor: Theme.authSuccessTextColor
    readonly property color disabledButtonColor: Theme.authButtonDisabledColor
    readonly property color buttonTextColor: Theme.authButtonTextColor
    readonly property int metaFontSize: 12
    readonly property int labelFontSize: 13
    readonly property int bodyFontSize: 15

    // Set while this view's own call into `auth` has not given the form back (see LoginView).
    property bool awaitingAuth: false
    readonly property bool formBusy: auth.isLoading || awaitingAuth

    property alias resetScroll: shell.scroller
    property alias resetFormContent: shell.form
    property alias phoneField: phoneInput.field
    property alias errorText: errorBanner.label
    property alias successText: successBanner.label
    property alias passwordMatchError: mismatchNote.label

    signal resetModeChangeRequested(string mode)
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
        clearErrors()
        resetScroll.contentY = 0
    }

    function resetForm() {
        auth.resetPasswordResetState()
        resetFields()
    }

    function switchResetMode(mode) {
        resetModeChangeRequested(mode)
    }

    function sendResetCode() {
        clearErrors()
        if (phoneMode) {
            const phone = phoneField.text
            if (!AuthValidation.validChinaPhone(phone)) {
                errorText.text = Translations.t("error_invalid_phone")
                return
            }
            pendingPhone = phone
            callAuth(function() { auth.sendPhonePasswordResetCode(phone) })
            return
        }
        const email = AuthValidation.normalizedEmail(emailField.text)
        if (!AuthValidation.validEmailAddress(email)) {
            errorText.text = Translations.t("error_invalid_email")
            return
        }
        pendingEmail = email
        callAuth(function() { auth.sendPasswordResetCode(email) })
    }

    function resendResetCode() {
        const phone = pendingPhone
        const email = pendingEmail
        if (phoneMode)
            callAuth(function() { auth.sendPhonePasswordResetCode(phone) })
        else
            callAuth(function() { auth.sendPasswordResetCode(email) })
    }

    function verifyResetCode() {
        clearErrors()
        const code = codeField.text
        const phone = pendingPhone
        const email = pendingEmail
        if (phoneMode)
            callAuth(function() { auth.verifyPhonePasswordResetCode(phone, code) })
        else
            callAuth(function() { auth.verifyPasswordResetCode(email, code) })
    }

    function submitResetPassword() {
        clearErrors()
        const password = passwordField.text
        const phone = pendingPhone
        const email = pendingEmail
        if (phoneMode)
            callAuth(function() { auth.resetPhonePassword(phone, password) })
        else
            callAuth(function() { auth.resetPassword(email, password) })
    }

    // Keyboard focus starts in the first field of the step in view: the contact field when the
    // view opens or changes method, the code field once a code is sent, the new password once
    // the code is verified.
    function focusFirstField() {
        if (!visible || !active)
            return
        const state = auth.passwordResetState
        if (state === stateCodeSent || state === stateVerifyingCode)
            codeField.forceActiveFocus()
        else if (state === stateCodeVerified || state === stateResetting)
            passwordField.forceActiveFocus()
        else if (phoneMode)
            phoneField.forceActiveFocus()
        else
            emailField.forceActiveFocus()
    }

    // What the user must see of a step when a message shows: the message and the step's button.
    function revealMessage(banner) {
        const state = auth.passwordResetState
        const button = (state === stateCodeSent || state === stateVerifyingCode) ? verifyButton
                     : (state === stateCodeVerified || state === stateResetting) ? resetButton
                     : sendCodeButton
        shell.reveal([banner, button])
    }

    onActiveChanged: {
        if (initialized)
            resetForm()
        focusFirstField()
    }
    onVisibleChanged: focusFirstField()
    onResetModeChanged: {
        if (initialized)
            resetForm()
        focusFirstField()
    }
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
        running: resetView.resendCooldown > 0
        onTriggered: resetView.resendCooldown = Math.max(0, resetView.resendCooldown - 1)
    }

    Connections {
        target: auth
        function onIsLoadingChanged() {
            if (!auth.isLoading)
                resetView.awaitingAuth = false
        }
        function onPasswordResetCodeFailed(error) {
            resetView.errorText.text = Translations.translateError(error)
        }
        function onPasswordResetCodeVerificationFailed(error) {
            resetView.errorText.text = Translations.translateError(error)
        }
        function onPasswordResetFailed(error) {
            resetView.errorText.text = Translations.translateError(error)
        }
        function onPasswordResetCodeSent() {
            resetView.clearErrors()
            resetView.resendCooldown = resetView.resendCooldownSeconds
            resetView.resetScroll.contentY = 0
            resetView.focusFirstField()
        }
        function onPasswordResetCodeVerified() {
            resetView.clearErrors()
            resetView.resetScroll.contentY = 0
            resetView.focusFirstField()
        }
        function onPasswordResetSucceeded() {
            resetView.clearErrors()
            resetView.resetScroll.contentY = 0
        }
    }

    AuthCard {
        id: shell
        isMobile: resetView.isMobile
        desktopMinimumHeight: 560
        mobileMinimumHeight: 620
        color: resetView.shellColor

        Item {
            Layout.preferredHeight: resetView.isMobile ? 0 : 8
            Layout.fillHeight: resetView.isMobile
        }

        AuthNetworkNotice {
            textColor: resetView.textColor
        }

        // Contact step.
        ColumnLayout {
            objectName: "contactStep"
            Layout.fillWidth: true
            spacing: 8
            visible: auth.passwordResetState === resetView.stateIdle
                     || auth.passwordResetState === resetView.stateSendingCode

            AuthFieldLabel {
                text: resetView.phoneMode ? Translations.t("phone_number") : Translations.t("email")
            }
            AuthTextField {
                id: emailField
                objectName: "emailField"
                visible: !resetView.phoneMode
                enabled: !resetView.formBusy
                placeholderText: Translations.t("email")
                inputMethodHints: Qt.ImhEmailCharactersOnly
                onTextEdited: resetView.clearErrors()
                // Return sends the code, as the button under it does.
                onAccepted: if (sendCodeButton.enabled) sendCodeButton.clicked()
            }
            AuthPhoneField {
                id: phoneInput
                objectName: "phoneInput"
                visible: resetView.phoneMode
                enabled: !resetView.formBusy
                onTextEdited: resetView.clearErrors()
                onAccepted: if (sendCodeButton.enabled) sendCodeButton.clicked()
            }
            AuthPrimaryButton {
                id: sendCodeButton
                objectName: "sendCodeButton"
                Layout.topMargin: resetView.isMobile ? 8 : 10
                busy: auth.isLoading
                idleText: Translations.t("send_verification_code")
                busyText: Translations.t("sending")
                enabled: !resetView.formBusy
                         && (resetView.phoneMode ? AuthValidation.validChinaPhone(phoneInput.text)
                                                 : emailField.text !== "")
                onClicked: resetView.sendResetCode()
            }
        }

        // Code step.
        ColumnLayout {
            objectName: "codeStep"
            Layout.fillWidth: true
            spacing: 14
            visible: auth.passwordResetState === resetView.stateCodeSent
                     || auth.passwordResetState === resetView.stateVerifyingCode

            Text {
                objectName: "codeHint"
                Layout.fillWidth: true
                text: Translations.t("enter_code_sent_to") + " " + resetView.pendingContactLabel()
                textFormat: Text.PlainText
                color: resetView.mutedTextColor
                font.pixelSize: resetView.labelFontSize
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignLeft
            }
            AuthTextField {
                id: codeField
                objectName: "codeField"
                enabled: !resetView.formBusy
                placeholderText: Translations.t("verification_code")
                inputMethodHints: Qt.ImhDigitsOnly
                maximumLength: 6
                onTextEdited: resetView.clearErrors()
                onAccepted: {
                    if (verifyButton.enabled)
                        verifyButton.clicked()
                }
            }
            AuthResendLink {
                id: resendRow
                cooldown: resetView.resendCooldown
                busy: resetView.formBusy
                onResendRequested: resetView.resendResetCode()
            }
            AuthPrimaryButton {
                id: verifyButton
                objectName: "verifyButton"
                busy: auth.isLoading
                idleText: Translations.t("confirm")
                busyText: Translations.t("verifying")
                enabled: !resetView.formBusy && codeField.text !== ""
                onClicked: resetView.verifyResetCode()
            }
        }

        // Password step.
        ColumnLayout {
            objectName: "passwordStep"
            Layout.fillWidth: true
            spacing: 8
            visible: auth.passwordResetState === resetView.stateCodeVerified
                     || auth.passwordResetState === resetView.stateResetting

            AuthFieldLabel {
                text: Translations.t("new_password")
            }
            AuthPasswordField {
                id: passwordField
                objectName: "passwordField"
                enabled: !resetView.formBusy
                placeholderText: Translations.t("new_password")
                maximumLength: AuthValidation.maxPasswordLength
                validator: RegularExpressionValidator {
                    regularExpression: AuthValidation.passwordFieldFilter
                }
                revealed: resetView.passwordsVisible
                onEyeClicked: resetView.passwordsVisible = !resetView.passwordsVisible
                onTextEdited: resetView.clearErrors()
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
                enabled: !resetView.formBusy
                placeholderText: Translations.t("confirm_password")
                maximumLength: AuthValidation.maxPasswordLength
                validator: RegularExpressionValidator {
                    regularExpression: AuthValidation.passwordFieldFilter
                }
                revealed: resetView.passwordsVisible
                onEyeClicked: resetView.passwordsVisible = !resetView.passwordsVisible
                onTextEdited: resetView.clearErrors()
                onAccepted: {
                    if (resetButton.enabled)
                        resetButton.clicked()
                }
            }
            AuthBanner {
                id: mismatchNote
                label.objectName: "passwordMatchError"
                text: Translations.t("passwords_no_match")
                visible: confirmPasswordField.text !== ""
                         && passwordField.text !== confirmPasswordField.text
                // The note never pushes the step's button out of sight.
                onVisibleChanged: if (visible) resetView.revealMessage(mismatchNote)
            }
            AuthPrimaryButton {
                id: resetButton
                objectName: "resetButton"
                Layout.topMargin: resetView.isMobile ? 8 : 10
                busy: auth.isLoading
                idleText: Translations.t("reset_password")
                busyText: Translations.t("resetting_password")
                enabled: !resetView.formBusy
                         && AuthValidation.passwordMeetsRequirements(passwordField.text)
                         && passwordField.text === confirmPasswordField.text
                onClicked: resetView.submitResetPassword()
            }
        }

        // Completion panel.
        AuthBanner {
            id: successBanner
            objectName: "successBanner"
            label.objectName: "successText"
            text: Translations.t("password_reset_success")
            visible: auth.passwordResetState === resetView.stateCompleted
            color: resetView.successBackgroundColor
            border.color: resetView.successBorderColor
            textColor: resetView.successTextColor
        }

        AuthBanner {
            id: errorBanner
            label.objectName: "errorText"
            onVisibleChanged: if (visible) resetView.revealMessage(errorBanner)
        }

        AuthDividerLine {
            color: resetView.dividerColor
        }

        AuthLinkButton {
            id: switchResetMethodButton
            objectName: "switchResetMethodButton"
            visible: auth.passwordResetState !== resetView.stateCompleted
                     && (auth.phoneRegistrationEnabled || resetView.phoneMode)
            enabled: !resetView.formBusy
            text: resetView.phoneMode ? Translations.t("reset_with_email")
                                      : Translations.t("reset_with_phone")
            onClicked: resetView.switchResetMode(resetView.phoneMode ? "email" : "phone")
        }

        AuthLinkButton {
            id: loginLinkButton
            objectName: "loginLinkButton"
            enabled: !resetView.formBusy
            text: Translations.t("back_to_login")
            onClicked: {
                auth.resetPasswordResetState()
                resetView.navigateToLogin()
            }
        }

        Item {
            Layout.fillHeight: true
        }
    }
}
