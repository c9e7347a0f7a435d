import QtQuick
import appclient
import QtQuick.Controls

// The version blocker: while the version check demands an update it covers the whole window,
// takes every press and every key, and offers the download (in the application when there is a
// direct one, else the site, with its address to copy should nothing on the desktop open it)
// and a way out.
Item {
    id: versionBlocker
    objectName: "versionBlocker"

    // Whether the version document's site address is a web address: one that is not would give
    // a button that does nothing.
    property bool siteAddressUsable: false
    readonly property bool directDownload: versionChecker.updateAvailable
                                           && versionChecker.downloadUrl !== ""
    readonly property string downloadUrl: directDownload ? versionChecker.downloadUrl
                                                         : versionChecker.updateUrl
    readonly property bool canDownload: directDownload || siteAddressUsable
    readonly property alias unopenedSite: unopenedSite

    signal updateDialogRequested()

    Rectangle {
        anchors.fill: parent
        color: Theme.appBackgroundColor
    }

    // It cannot be closed: Escape does nothing.
    FocusTrap {
        active: true
        initialFocus: downloadButton.visible ? downloadButton : exitButton
    }

    MouseArea {
        anchors.fill: parent
        enabled: versionBlocker.visible
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        preventStealing: true
    }

    Rectangle {
        id: blockerCard
        objectName: "blockerCard"
        anchors.centerIn: parent
        width: Math.min(versionBlocker.width - 36, 340)
        height: blockerColumn.implicitHeight + 36
        radius: Theme.menuItemRadius
        color: Theme.elevatedSurfaceColor
        border.width: 1
        border.color: Theme.hairlineColor

        Column {
            id: blockerColumn
            anchors.fill: parent
            anchors.margins: 18
            spacing: 14

            Text {
                objectName: "blockerTitle"
                width: parent.width
                textFormat: Text.PlainText
                text: Translations.t("update_required_title")
                color: Theme.textColor
                font.pixelSize: Theme.emphasisFontSize
                font.weight: Theme.emphasisFontWeight
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
            }

            Text {
                objectName: "blockerMessage"
                width: parent.width
                textFormat: Text.PlainText
                text: Translations.t("update_required_message")
                color: Theme.mutedTextColor
                font.pixelSize: Theme.bodyFontSize
                lineHeight: 1.25
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
            }

            Text {
                objectName: "blockerDetails"
                width: parent.width
                // The versions come from the server's document: never markup.
                textFormat: Text.PlainText
                text: Translations.t("current_version_label") + ": "
                      + versionChecker.currentVersion
                      + (versionChecker.minimumVersion !== ""
                         ? "\n" + Translations.t("minimum_version_label") + ": "
                           + versionChecker.minimumVersion
                         : "")
                color: Theme.mutedTextColor
                font.pixelSize: Theme.captionFontSize
                lineHeight: 1.25
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
            }

            Button {
                id: downloadButton
                objectName: "downloadButton"
                width: parent.width
                height: 42
                visible: versionBlocker.canDownload
                enabled: visible
                readonly property bool pointerHovered: downloadHover.hovered
                readonly property bool highlighted_: pointerHovered || down
                text: Translations.t("update_download_link")

                HoverHandler {
                    id: downloadHover
                    cursorShape: Qt.PointingHandCursor
                }
                FocusRing {
                    shown: downloadButton.visualFocus
                    controlRadius: Theme.menuItemRadius
                }
                Keys.onReturnPressed: downloadButton.clicked()
                Keys.onEnterPressed: downloadButton.clicked()

                background: Rectangle {
                    radius: Theme.menuItemRadius
                    color: downloadButton.down ? Theme.accentStrongColor
                         : downloadButton.pointerHovered ? Theme.accentColor
                         : Theme.hoverBackgroundColor
                    border.width: 1
                    border.color: downloadButton.highlighted_ ? Theme.accentColor
                                                              : Theme.dividerColor
                    Behavior on color { ColorAnimation { duration: 120 } }
                    Behavior on border.color { ColorAnimation { duration: 120 } }
                }
                contentItem: Text {
                    textFormat: Text.PlainText
                    text: downloadButton.text
                    font.pixelSize: Theme.bodyFontSize
                    font.weight: Theme.emphasisFontWeight
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                    color: downloadButton.highlighted_
                           ? (Theme.darkMode ? "#0b1322" : "white") : Theme.accentColor
                    Behavior on color { ColorAnimation { duration: 120 } }
                }

                onClicked: {
                    if (versionBlocker.directDownload)
                        versionBlocker.updateDialogRequested()
                    else
                        unopenedSite.open(versionBlocker.downloadUrl)
                }
            }

            // The site is the only way on: when nothing opens it, its address to copy.
            UnopenedLink {
                id: unopenedSite
                objectName: "unopenedSite"
                width: parent.width
                message: Translations.t("link_not_opened_message")
            }

            Button {
                id: exitButton
                objectName: "exitButton"
                width: parent.width
                height: 44
                text: Translations.t("ok")

                HoverHandler {
                    id: exitHover
                    cursorShape: Qt.PointingHandCursor
                }
                FocusRing {
                    shown: exitButton.visualFocus
                    controlRadius: Theme.menuItemRadius
                }
                Keys.onReturnPressed: exitButton.clicked()
                Keys.onEnterPressed: exitButton.clicked()

                background: Rectangle {
                    radius: Theme.menuItemRadius
                    color: (exitButton.down || exitHover.hovered) ? Theme.accentStrongColor
                                                                  : Theme.accentColor
                    Behavior on color { ColorAnimation { duration: 120 } }
                }
                contentItem: Text {
                    textFormat: Text.PlainText
                    text: exitButton.text
                    font.pixelSize: Theme.bodyFontSize
                    font.weight: Theme.emphasisFontWeight
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    color: Theme.darkMode ? "#0b1322" : "white"
                }

                onClicked: {
                    if (trayHandler.available)
                        trayHandler.exitApplication()
                    else
                        versionChecker.exitApplication()
                }
            }
        }
    }
}
