import QtQuick
import appclient
import QtQuick.Controls
import "webLinks.js" as WebLinks

// Name, version and the two legal documents on the product website (the address of the last
// accepted version document, so the links follow later checks). Closed by its button, Escape
// or a press outside it. It holds the keyboard while open: Tab goes round the close button and
// the two links (Return or Space opens the focused one).
Popup {
    id: aboutDialog
    objectName: "aboutDialog"

    readonly property string legalBaseUrl: normalizedBaseUrl(versionChecker.updateUrl)
    readonly property string termsUrl: legalBaseUrl !== ""
                                       ? legalBaseUrl + "/en/docs/terms-of-service" : ""
    readonly property string privacyUrl: legalBaseUrl !== ""
                                         ? legalBaseUrl + "/en/docs/privacy-policy" : ""

    function normalizedBaseUrl(url) {
        let text = (url === undefined || url === null) ? "" : String(url)
        // The documents' paths go after the site's own path: its query or fragment would take them.
        const end = text.search(/[?#]/)
        if (end >= 0)
            text = text.substring(0, end)
        while (text.endsWith("/"))
            text = text.substring(0, text.length - 1)
        return text
    }

    // Set when the desktop had nothing to open a link with; the dialog says so under the links.
    property bool linkNotOpened: false

    readonly property LinkOpener legalLinks: LinkOpener {
        onNotOpened: aboutDialog.linkNotOpened = true
    }

    function openLink(address) {
        if (address !== "" && WebLinks.isWebAddress(address)) {
            linkNotOpened = false
            legalLinks.open(address)
        }
    }

    onAboutToShow: linkNotOpened = false

    modal: true
    focus: true
    padding: 0
    // Fits the narrowest window with a margin of 20 on each side.
    width: Math.min(360, Math.max(0, (parent ? parent.width : 360) - 40))
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: parent ? Math.round((parent.height - height) / 2) : 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    background: Rectangle {
        color: Theme.elevatedSurfaceColor
        radius: 14
        border.width: 1
        border.color: Theme.hairlineColor
    }

    contentItem: Item {
        implicitHeight: aboutColumn.implicitHeight + 48

        FocusTrap {
            popup: aboutDialog
            initialFocus: closeButton
        }

        DialogCloseButton {
            id: closeButton
            objectName: "aboutCloseButton"
            x: 12
            y: 12
            width: 36
            height: 36
            iconSize: 18
            z: 1
            onClicked: aboutDialog.close()
        }

        Column {
            id: aboutColumn
            y: 24
            width: parent.width
            spacing: 18

            Image {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 64
                height: 64
                source: "qrc:/branding/logo.svg"
                sourceSize.width: 128
                sourceSize.height: 128
                fillMode: Image.PreserveAspectFit
                smooth: true
            }

            // The version line sits 8 closer to the name than the column's spacing.
            Column {
                width: parent.width
                spacing: 10

                Text {
                    objectName: "aboutName"
                    width: parent.width
                    textFormat: Text.PlainText
                    text: appInfo.name
                    color: Theme.textColor
                    font.pixelSize: 20
                    font.weight: Theme.emphasisFontWeight
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                }

                Text {
                    objectName: "aboutVersion"
                    width: parent.width
                    textFormat: Text.PlainText
                    text: Translations.t("version_label") + " " + appInfo.version
                    color: Theme.textColor
                    font.pixelSize: 14
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                }
            }

            Column {
                width: parent.width
                spacing: 4

                Column {
                    x: 24
                    width: parent.width - 48

                    Repeater {
                        model: [
                            { "name": "termsRow", "key": "view_terms" },
                            { "name": "privacyRow", "key": "view_privacy" }
                        ]

                        delegate: Rectangle {
                            id: linkRow
                            required property var modelData
                            objectName: modelData.name
                            width: parent ? parent.width : 0
                            height: 44
                            radius: 8
                            color: linkArea.containsMouse ? Theme.hoverBackgroundColor
                                                          : "transparent"

                            function follow() {
                                aboutDialog.openLink(linkRow.modelData.name === "termsRow"
                                                     ? aboutDialog.termsUrl
                                                     : aboutDialog.privacyUrl)
                            }

                            // Tab reaches the link (a click never focuses it); Return, Enter or
                            // Space opens it.
                            activeFocusOnTab: true
                            Keys.onReturnPressed: linkRow.follow()
                            Keys.onEnterPressed: linkRow.follow()
                            Keys.onSpacePressed: linkRow.follow()

                            FocusRing {
                                shown: linkRow.activeFocus
                                controlRadius: linkRow.radius
                            }

                            Text {
                                anchors.left: parent.left
                                anchors.leftMargin: 8
                                anchors.right: chevron.left
                                anchors.rightMargin: 8
                                anchors.verticalCenter: parent.verticalCenter
                                textFormat: Text.PlainText
                                text: Translations.t(linkRow.modelData.key)
                                color: Theme.textColor
                                font.pixelSize: Theme.bodyFontSize
                                elide: Text.ElideRight
                            }

                            AppIcon {
                                id: chevron
                                anchors.right: parent.right
                                anchors.rightMargin: 8
                                anchors.verticalCenter: parent.verticalCenter
                                width: 16
                                height: 16
                                source: "qrc:/icons/chevron-right.svg"
                                tint: Theme.mutedTextColor
                            }

                            MouseArea {
                                id: linkArea
                                anchors.fill: parent
                                hoverEnabled: true
                                cursorShape: Qt.PointingHandCursor
                                onClicked: linkRow.follow()
                            }
                        }
                    }
                }

                Text {
                    objectName: "aboutLinkNote"
                    x: 24
                    width: parent.width - 48
                    visible: aboutDialog.linkNotOpened
                    textFormat: Text.PlainText
                    text: Translations.t("link_open_failed_message")
                    color: Theme.authErrorTextColor
                    font.pixelSize: Theme.captionFontSize
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                }

                Text {
                    objectName: "aboutFooter"
                    width: parent.width
                    textFormat: Text.PlainText
                    text: Translations.t("copyright_template").arg(new Date().getFullYear())
                                                              .arg(appInfo.name)
                    color: Theme.mutedTextColor
                    font.pixelSize: 12
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                }
            }
        }
    }
}
