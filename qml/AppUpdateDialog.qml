import QtQuick
import appclient
import QtQuick.Controls

// The one place where the user acts on an update: the offer, the download's progress, the
// installation, and why a step failed. Every state comes from `appUpdater` and
// `versionChecker`; the dialog keeps only the failure it shows.
Popup {
    id: appUpdateDialog
    objectName: "appUpdateDialog"

    // Translation key of the failure shown; kept when the dialog closes.
    property string failureKey: ""
    readonly property bool downloading: appUpdater.state === "downloading"
    readonly property bool installing: appUpdater.state === "installing"
    readonly property bool ready: appUpdater.state === "ready"
    readonly property bool offerMode: !downloading && !installing && !ready
    readonly property bool rightButtonEnabled: downloading || ready
                                               || (offerMode && !versionChecker.isChecking
                                                   && versionChecker.metadataFetchSucceeded
                                                   && versionChecker.updateAvailable
                                                   && versionChecker.downloadUrl !== "")

    // True while another window dialog (the announcement) is open: the window shows one dialog
    // at a time, so an opening asked for meanwhile (a failure reported by the updater, the
    // result of a check) waits and happens when it closes.
    property bool openingHeld: false
    property bool openWhenReleased: false
    // The user's key or click that asked for the opening (UserInput.action()): one that waited
    // opens as its answer, not as that of the key that closed the announcement.
    property var openingAction: null

    function showUpdate() {
        failureKey = appUpdater.errorKey
        openingAction = UserInput.action()
        openOrWait()
    }

    function openOrWait() {
        if (openingHeld) {
            openWhenReleased = true
            return
        }
        openWhenReleased = false
        UserInput.answer(openingAction, function () { appUpdateDialog.open() })
    }

    onOpeningHeldChanged: if (!openingHeld && openWhenReleased) openOrWait()

    function activateRightButton() {
        failureKey = ""
        if (downloading) {
            appUpdater.cancelDownload()
            close()
        } else if (ready) {
            appUpdater.installUpdate()
        } else {
            appUpdater.downloadUpdate()
        }
    }

    modal: true
    focus: true
    z: 1200
    padding: 24
    width: Math.min((parent ? parent.width : 460) - 40, 420)
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: parent ? Math.round((parent.height - height) / 2) : 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    background: Rectangle {
        radius: Theme.menuItemRadius
        color: Theme.elevatedSurfaceColor
        border.width: 1
        border.color: Theme.hairlineColor
    }

    component DialogText: Text {
        width: parent ? parent.width : 0
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
    }

    component DialogButton: Button {
        id: dialogButton

        property color fill
        property color activeFill
        property color labelColor
        property int borderWidth: 0

        height: 44
        padding: 0
        hoverEnabled: enabled

        // Keyboard focus draws the focus ring, and Return or Enter presses it as Space does.
        FocusRing {
            shown: dialogButton.visualFocus
            controlRadius: Theme.menuItemRadius
        }
        Keys.onReturnPressed: if (dialogButton.enabled) dialogButton.clicked()
        Keys.onEnterPressed: if (dialogButton.enabled) dialogButton.clicked()

        background: Rectangle {
            radius: Theme.menuItemRadius
            color: dialogButton.enabled && (dialogButton.down || dialogButton.hovered)
                   ? dialogButton.activeFill : dialogButton.fill
            border.width: dialogButton.borderWidth
            border.color: Theme.hairlineColor
        }
        contentItem: Text {
            text: dialogButton.text
            textFormat: Text.PlainText
            color: dialogButton.labelColor
            font.pixelSize: Theme.bodyFontSize
            font.weight: Theme.emphasisFontWeight
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
    }

    contentItem: Column {
        spacing: 16

        DialogText {
            objectName: "updateTitle"
            text: Translations.t(appUpdateDialog.downloading ? "update_downloading"
                               : appUpdateDialog.installing ? "update_installing"
                               : appUpdateDialog.ready ? "update_ready"
                               : "update_available_title")
            color: Theme.textColor
            font.pixelSize: Theme.emphasisFontSize
            font.weight: Theme.strongFontWeight
        }

        DialogText {
            objectName: "updateMessage"
            // The version comes from the server's document: plain text only.
            text: appUpdateDialog.downloading ? Translations.t("update_download_background")
                : appUpdateDialog.installing ? Translations.t("update_installing_message")
                : appUpdateDialog.ready ? Translations.t("update_install_started")
                : Translations.t("update_available_message").arg(versionChecker.latestVersion)
            color: Theme.mutedTextColor
            font.pixelSize: Theme.bodyFontSize
            lineHeight: 1.2
        }

        DialogText {
            objectName: "updateNotice"
            visible: appUpdateDialog.offerMode
            text: Translations.t("update_install_notice")
            color: Theme.mutedTextColor
            font.pixelSize: Theme.metaFontSize
        }

        ProgressBar {
            objectName: "updateProgressBar"
            width: parent.width
            visible: appUpdateDialog.downloading || appUpdateDialog.installing
            from: 0
            to: 1
            value: Math.max(0, appUpdater.progress)
            indeterminate: appUpdateDialog.installing || appUpdater.progress < 0
        }

        DialogText {
            objectName: "updatePercentage"
            visible: appUpdateDialog.downloading && appUpdater.progress >= 0
            text: Math.round(appUpdater.progress * 100) + "%"
            color: Theme.mutedTextColor
            font.pixelSize: Theme.metaFontSize
        }

        DialogText {
            objectName: "updateFailure"
            visible: appUpdateDialog.failureKey !== ""
            text: appUpdateDialog.failureKey !== "" ? Translations.t(appUpdateDialog.failureKey) : ""
            color: Theme.dangerColor
            font.pixelSize: Theme.bodyFontSize
        }

        DialogText {
            objectName: "updateNoDownload"
            visible: appUpdateDialog.offerMode && versionChecker.downloadUrl === ""
            text: Translations.t("update_unavailable")
            color: Theme.mutedTextColor
            font.pixelSize: Theme.bodyFontSize
        }

        // The keyboard starts on the step offered (download, cancel, install), else on the way out.
        FocusTrap {
            popup: appUpdateDialog
            initialFocus: rightButton.visible && rightButton.enabled ? rightButton : leftButton
        }

        Row {
            id: buttonRow
            width: parent.width
            spacing: 12

            readonly property real buttonWidth: rightButton.visible
                                                ? (width - spacing) / 2 : width

            DialogButton {
                id: leftButton
                objectName: "updateLeftButton"
                width: buttonRow.buttonWidth
                text: Translations.t(appUpdateDialog.offerMode ? "update_later" : "update_hide")
                fill: Theme.surfaceColor
                activeFill: Theme.hoverBackgroundColor
                labelColor: Theme.textColor
                borderWidth: 1
                onClicked: appUpdateDialog.close()
            }

            DialogButton {
                id: rightButton
                objectName: "updateRightButton"
                width: buttonRow.buttonWidth
                visible: !appUpdateDialog.installing
                enabled: appUpdateDialog.rightButtonEnabled
                text: Translations.t(appUpdateDialog.downloading ? "cancel"
                                   : appUpdateDialog.ready ? "update_install"
                                   : "update_download")
                fill: enabled ? Theme.accentColor : Theme.authButtonDisabledColor
                activeFill: Theme.accentStrongColor
                labelColor: Theme.darkMode ? "#0b1322" : "white"
                onClicked: appUpdateDialog.activateRightButton()
            }
        }
    }

    Connections {
        target: appUpdater
        function onOperationFailed(errorKey) {
            appUpdateDialog.failureKey = errorKey
            appUpdateDialog.openOrWait()
        }
    }
}
