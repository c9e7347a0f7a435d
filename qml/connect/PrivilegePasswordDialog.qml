import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import appclient

// The privilege dialog: the system password that grants tunnel mode its capability. It holds
// the connect flow's pending privilege connection while open and drops it when it closes,
// unless the program is restarting itself with the capability.
Dialog {
    id: elevationDialog
    objectName: "elevationDialog"

    required property var flow

    property string errorMessage: ""
    property bool preservePendingConnectionOnClose: false
    // True while the password is with the service: the dialog neither closes by itself nor
    // submits again, so a restart hand-off cannot lose the stored connect request.
    property bool requestRunning: false
    readonly property alias passwordField: passwordField
    readonly property alias submitButton: submitButton

    function submit() {
        if (requestRunning || passwordField.text.length === 0)
            return
        if (!auth.isLoggedIn || elevationDialog.flow.serviceBusy()) {
            close()
            return
        }
        let url = elevationDialog.flow.pendingConnectSubscriptionUrl
        const id = elevationDialog.flow.pendingConnectSubscriptionId
        if (id !== "")
            url = subscribeHandler.subscriptionUrlForIdString(id)
        const issue = !url ? "subscription_verify_failed"
                           : subscribeHandler.connectionUsabilityIssueForSubscriptionIdString(url, id)
        if (issue) {
            elevationDialog.flow.pendingConnectAction = null
            elevationDialog.flow.pendingConnectSubscriptionUrl = ""
            elevationDialog.flow.pendingConnectSubscriptionId = ""
            service.clearPendingConnection()
            close()
            elevationDialog.flow.page.showSubscriptionConnectionIssue(issue)
            return
        }
        service.preparePendingConnection(url, elevationDialog.flow.pendingConnectTag,
                                         elevationDialog.flow.pendingConnectAutoRoute)
        requestRunning = true
        let granted = false
        try {
            granted = service.requestPrivilegesWithPassword(passwordField.text)
        } finally {
            requestRunning = false
        }
        if (granted) {
            const action = elevationDialog.flow.pendingConnectAction
            const continueHere = !!service.hasPrivileges
            preservePendingConnectionOnClose = !continueHere
            close()
            if (continueHere && action)
                elevationDialog.flow.applyTunnelModeAndConnect(action)
            return
        }
        if (!opened)
            return
        // A refusal with a reason (an installation only root may not trust) is not a wrong password.
        const reason = String(service.privilegeFailureReason || "")
        errorMessage = Translations.t(reason !== "" ? reason : "auth_failed")
        passwordField.text = ""
        passwordField.forceActiveFocus()
    }

    anchors.centerIn: parent
    modal: true
    // Escape reaches a pop-up only while it holds the focus.
    focus: true
    // At most 400 wide, and never past the edges of the smallest window.
    width: Math.min(400, Math.max(0, (flow ? flow.page.width : 400) - 36))
    padding: 0
    title: Translations.t("admin_privileges_required")
    closePolicy: requestRunning ? Popup.NoAutoClose
                                : (Popup.CloseOnEscape | Popup.CloseOnPressOutside)

    onOpened: {
        preservePendingConnectionOnClose = false
        passwordField.text = ""
        errorMessage = ""
        passwordField.forceActiveFocus()
    }
    onAboutToHide: {
        // The password never outlives the dialog.
        passwordField.text = ""
        elevationDialog.flow.clearPendingPrivilegeConnection(preservePendingConnectionOnClose)
    }

    background: Rectangle {
        objectName: "elevationBackground"
        radius: Theme.menuItemRadius
        color: Theme.elevatedSurfaceColor
        border.width: 1
        border.color: Theme.hairlineColor
    }

    // The title stands in the content, as in the program's other dialogs, not in the style's
    // header bar.
    header: null

    contentItem: ColumnLayout {
        spacing: 16

        Text {
            objectName: "elevationTitleText"
            Layout.fillWidth: true
            Layout.topMargin: 24
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            color: Theme.textColor
            font.pixelSize: Theme.emphasisFontSize
            font.weight: Theme.strongFontWeight
            text: elevationDialog.title
        }

        Text {
            objectName: "elevationExplanationText"
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            lineHeight: 1.2
            color: Theme.mutedTextColor
            font.pixelSize: Theme.bodyFontSize
            text: Translations.t("privilege_explanation")
        }

        FocusTrap {
            popup: elevationDialog
            initialFocus: passwordField
        }

        AuthTextField {
            id: passwordField
            objectName: "passwordField"
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            implicitHeight: 48
            topPadding: 12
            bottomPadding: 12
            enabled: !elevationDialog.requestRunning
            placeholderText: Translations.t("enter_password")
            echoMode: TextInput.Password
            // Return or Enter submits, as the Submit button does, and only with a password.
            onAccepted: elevationDialog.submit()
        }

        Text {
            objectName: "elevationErrorText"
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            visible: elevationDialog.errorMessage !== ""
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            color: Theme.dangerColor
            font.pixelSize: Theme.bodyFontSize
            text: elevationDialog.errorMessage
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.bottomMargin: 24
            spacing: 12

            DialogSecondaryButton {
                objectName: "elevationCancelButton"
                enabled: !elevationDialog.requestRunning
                text: Translations.t("cancel")
                onClicked: elevationDialog.close()
            }
            DialogPrimaryButton {
                id: submitButton
                objectName: "submitButton"
                enabled: passwordField.text.length > 0 && !elevationDialog.requestRunning
                text: Translations.t("submit")
                onClicked: elevationDialog.submit()
            }
        }
    }
}
