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
    // At most 400 wide, and never past the edges of the smallest window.
    width: Math.min(400, Math.max(0, (flow ? flow.page.width : 400) - 36))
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

    contentItem: ColumnLayout {
        spacing: 10

        Text {
            Layout.fillWidth: true
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            text: Translations.t("privilege_explanation")
        }

        TextField {
            id: passwordField
            objectName: "passwordField"
            Layout.fillWidth: true
            enabled: !elevationDialog.requestRunning
            placeholderText: Translations.t("enter_password")
            echoMode: TextInput.Password
            onAccepted: elevationDialog.submit()
        }

        Text {
            objectName: "elevationErrorText"
            Layout.fillWidth: true
            visible: elevationDialog.errorMessage !== ""
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            color: "red"
            text: elevationDialog.errorMessage
        }

        RowLayout {
            Layout.alignment: Qt.AlignRight
            spacing: 10

            Button {
                objectName: "elevationCancelButton"
                enabled: !elevationDialog.requestRunning
                text: Translations.t("cancel")
                onClicked: elevationDialog.close()
            }
            Button {
                id: submitButton
                objectName: "submitButton"
                highlighted: true
                enabled: passwordField.text.length > 0 && !elevationDialog.requestRunning
                text: Translations.t("submit")
                onClicked: elevationDialog.submit()
            }
        }
    }
}
