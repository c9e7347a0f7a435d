import QtQuick
import appclient
import QtQuick.Controls
import "webLinks.js" as WebLinks

// The official-site section: the running version with one update button that follows the
// version check and the updater, and the operator's current website as a QR code and as text.
// No timers and no stored state: everything is a binding over `versionChecker`, `appUpdater`
// and `qrCode`.
Item {
    id: websitePage

    // Set by the host while this section is the visible one; gates the flash messages.
    property bool active: false

    signal updateRequested()

    readonly property string officialUrl: {
        const url = versionChecker.updateUrl
        return (url === undefined || url === null) ? "" : String(url).trim()
    }
    readonly property bool hasOfficialUrl: officialUrl !== ""
    readonly property bool updateInProgress: appUpdater.state !== "idle"
    readonly property bool canDownloadUpdate: versionChecker.metadataFetchSucceeded
                                              && versionChecker.latestCheckSucceeded
                                              && versionChecker.updateAvailable
                                              && versionChecker.downloadUrl !== ""
    readonly property bool updateMetadataUnavailable: versionChecker.checked
                                                      && (!versionChecker.metadataFetchSucceeded
                                                          || !versionChecker.latestCheckSucceeded
                                                          || (versionChecker.updateAvailable
                                                              && versionChecker.downloadUrl === ""))
    readonly property bool needsMetadataRetry: versionChecker.checked
                                               && (updateMetadataUnavailable || !hasOfficialUrl)
    readonly property int cooldown: versionChecker.checkCooldownRemaining

    // The update entry, first matching row wins.
    readonly property string updateButtonKey: {
        if (appUpdater.state === "downloading")
            return "update_view_download"
        if (appUpdater.state === "installing")
            return "update_installing"
        if (appUpdater.state === "ready")
            return "update_install"
        if (versionChecker.isChecking)
            return "update_checking"
        if (needsMetadataRetry && cooldown > 0)
            return "update_check_unavailable"
        if (needsMetadataRetry)
            return "update_retry_check"
        if (canDownloadUpdate)
            return "update_now"
        if (versionChecker.latestCheckSucceeded && cooldown > 0)
            return "update_up_to_date"
        return "update_check"
    }
    // An offered update stays clickable during the pause; a retry or a new check waits for it.
    readonly property bool updateButtonEnabled: updateInProgress
                                                || (!versionChecker.isChecking
                                                    && versionChecker.checked
                                                    && ((!needsMetadataRetry && canDownloadUpdate)
                                                        || cooldown === 0))
    readonly property string updateHintText: {
        let text = !updateMetadataUnavailable
                ? Translations.t("official_site_url_pending")
                : (versionChecker.latestCheckSucceeded && versionChecker.updateAvailable
                   ? Translations.t("update_unavailable") : "")
        if (cooldown > 0)
            text += (text !== "" ? "\n" : "")
                    + Translations.t(cooldown === 1 ? "update_retry_countdown_one"
                                                    : "update_retry_countdown").arg(cooldown)
        return text
    }
    readonly property bool updateHintVisible: needsMetadataRetry && !versionChecker.isChecking
                                              && !updateInProgress && updateHintText !== ""

    property alias checkUpdateButton: checkUpdateButton
    property alias websiteFlash: websiteFlash

    function syncQrCode() {
        qrCode.text = officialUrl
    }

    // The address as text: one lower-case "http://" or "https://" removed, then every trailing
    // "/"; the QR code keeps the address in full.
    function displayOfficialUrl() {
        if (!hasOfficialUrl)
            return Translations.t("official_site_url_pending")
        let text = officialUrl
        if (text.startsWith("https://"))
            text = text.substring(8)
        else if (text.startsWith("http://"))
            text = text.substring(7)
        while (text.endsWith("/"))
            text = text.substring(0, text.length - 1)
        return text
    }

    // Says so when the desktop had nothing to open the site with.
    readonly property LinkOpener siteLink: LinkOpener {
        onNotOpened: websiteFlash.showError(Translations.t("link_open_failed_title"),
                                            Translations.t("link_open_failed_message"))
    }

    function openOfficialSite() {
        if (hasOfficialUrl && WebLinks.isWebAddress(officialUrl))
            siteLink.open(officialUrl)
    }

    function activateUpdateButton() {
        if (updateInProgress || (!needsMetadataRetry && canDownloadUpdate))
            updateRequested()
        else
            versionChecker.checkForUpdates()
    }

    onOfficialUrlChanged: syncQrCode()
    Component.onCompleted: syncQrCode()

    component PageButton: Button {
        id: pageButton

        width: parent ? parent.width : implicitWidth
        height: Theme.menuItemHeight
        padding: 0
        hoverEnabled: enabled

        HoverHandler {
            enabled: pageButton.enabled
            cursorShape: Qt.PointingHandCursor
        }
        // Keyboard focus draws the focus ring, and Return or Enter presses it as Space does.
        FocusRing {
            shown: pageButton.visualFocus
            controlRadius: Theme.menuItemRadius
        }
        Keys.onReturnPressed: if (pageButton.enabled) pageButton.clicked()
        Keys.onEnterPressed: if (pageButton.enabled) pageButton.clicked()

        background: Rectangle {
            radius: Theme.menuItemRadius
            color: !pageButton.enabled ? Theme.authButtonDisabledColor
                 : pageButton.down ? Theme.authAccentPressedColor
                 : pageButton.hovered ? Theme.authAccentHoverColor
                 : Theme.authAccentColor
        }
        contentItem: Text {
            text: pageButton.text
            textFormat: Text.PlainText
            color: Theme.authButtonTextColor
            font.pixelSize: Theme.bodyFontSize
            font.weight: Theme.emphasisFontWeight
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
    }

    component PageCard: Rectangle {
        default property alias content: cardColumn.data
        property alias spacing: cardColumn.spacing

        width: parent ? parent.width : 0
        implicitHeight: cardColumn.implicitHeight + 32
        height: implicitHeight
        radius: Theme.menuItemRadius
        color: Theme.surfaceColor
        border.width: 1
        border.color: Theme.hairlineColor

        Column {
            id: cardColumn
            anchors.fill: parent
            anchors.margins: 16
        }
    }

    component SectionHeading: Text {
        width: parent ? parent.width : 0
        textFormat: Text.PlainText
        color: Theme.textColor
        font.pixelSize: Theme.emphasisFontSize
        font.weight: Theme.emphasisFontWeight
        wrapMode: Text.WordWrap
    }

    // The update button is the page's main control: while it is held back (a check running, up
    // to date) the keyboard it had rests on the page, and goes back to it once it is enabled.
    FocusHome {
        control: checkUpdateButton
    }

    // Tab brings each button into view.
    FocusInView { flickable: websiteFlickable }

    Flickable {
        id: websiteFlickable
        objectName: "websiteFlickable"
        anchors.fill: parent
        clip: true
        boundsBehavior: Flickable.DragOverBounds
        contentWidth: width
        contentHeight: Math.max(height + 1, websiteContent.implicitHeight + 24)

        Column {
            id: websiteContent
            objectName: "websiteContent"
            x: 8
            y: 12
            width: websiteFlickable.width - 16
            spacing: 20

            Column {
                width: parent.width
                spacing: 12

                SectionHeading {
                    text: Translations.t("app_updates")
                }

                PageCard {
                    spacing: 12

                    Text {
                        id: versionLine
                        objectName: "versionLine"
                        width: parent.width
                        textFormat: Text.PlainText
                        text: Translations.t("current_version_label") + ": "
                              + versionChecker.currentVersion
                        color: Theme.textColor
                        font.pixelSize: Theme.bodyFontSize
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.WordWrap
                    }

                    PageButton {
                        id: checkUpdateButton
                        objectName: "checkUpdateButton"
                        text: Translations.t(websitePage.updateButtonKey)
                        enabled: websitePage.updateButtonEnabled
                        onClicked: websitePage.activateUpdateButton()
                    }

                    Text {
                        id: updateHint
                        objectName: "updateHint"
                        width: parent.width
                        visible: websitePage.updateHintVisible
                        textFormat: Text.PlainText
                        text: websitePage.updateHintText
                        color: Theme.mutedTextColor
                        font.pixelSize: Theme.metaFontSize
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.WordWrap
                    }
                }
            }

            Column {
                width: parent.width
                spacing: 12

                SectionHeading {
                    text: Translations.t("official_site_title")
                }

                PageCard {
                    spacing: 14

                    Rectangle {
                        id: qrFrame
                        objectName: "qrFrame"
                        readonly property real side: Math.min(172, parent.width)
                        width: side
                        height: side
                        anchors.horizontalCenter: parent.horizontalCenter
                        // White whatever the theme: scanners need the light quiet zone.
                        color: "white"
                        radius: 8
                        border.width: 1
                        border.color: Theme.hairlineColor

                        Image {
                            id: qrImage
                            objectName: "qrImage"
                            anchors.fill: parent
                            anchors.margins: 8
                            source: qrCode.imageDataUrl
                            fillMode: Image.PreserveAspectFit
                            smooth: false
                            cache: false
                        }
                    }

                    Text {
                        id: addressLine
                        objectName: "addressLine"
                        width: parent.width
                        textFormat: Text.PlainText
                        text: Translations.t("official_site_address")
                              .arg(websitePage.displayOfficialUrl())
                        color: Theme.textColor
                        font.pixelSize: Theme.bodyFontSize
                        font.weight: Theme.emphasisFontWeight
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                    }

                    Text {
                        objectName: "qrSecurityNote"
                        width: parent.width
                        textFormat: Text.PlainText
                        text: Translations.t("qr_security_message")
                        color: Theme.mutedTextColor
                        font.pixelSize: Theme.metaFontSize
                        lineHeight: 1.2
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.WordWrap
                    }

                    PageButton {
                        id: openSiteButton
                        objectName: "openSiteButton"
                        text: Translations.t("official_site_open")
                        enabled: websitePage.hasOfficialUrl
                        onClicked: websitePage.openOfficialSite()
                    }

                    PageButton {
                        id: saveQrButton
                        objectName: "saveQrButton"
                        text: Translations.t("qr_download")
                        enabled: websitePage.hasOfficialUrl && qrCode.imageDataUrl !== ""
                        onClicked: qrCode.saveQrCode()
                    }
                }
            }
        }
    }

    FlashMessage {
        id: websiteFlash
        objectName: "websiteFlash"
        anchors.horizontalCenter: parent.horizontalCenter
        z: 80
    }

    Connections {
        target: qrCode
        function onQrCodeSaved(location) {
            if (websitePage.active)
                websiteFlash.showSuccess(Translations.t("qr_saved_title"),
                                         Translations.t("qr_saved_message"))
        }
        function onOperationFailed(error) {
            if (websitePage.active)
                websiteFlash.showError(Translations.t("qr_save_failed_title"),
                                       // The cause as the system gives it (a full disk, a
                                       // folder that is not writable), not a guess.
                                       error ? Translations.t("qr_save_failed_message") + "\n" + error
                                             : Translations.t("qr_save_failed_message"))
        }
    }
}
