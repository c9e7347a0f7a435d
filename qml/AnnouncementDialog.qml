import QtQuick
import appclient
import QtQuick.Controls
import QtQuick.Layouts
import "webLinks.js" as WebLinks

// An announcement over the window: its title and its body, scrolled when long. A web link of the
// body opens in the browser; one that nothing on the desktop opens is shown under the body, to be
// copied.
Dialog {
    id: announcementDialog
    objectName: "announcementDialog"

    // The announcement shown: its title (or the fallback) and its body as sanitized HTML.
    property string titleText: ""
    property string bodyHtml: ""
    readonly property real windowWidth: parent ? parent.width : 0
    readonly property real windowHeight: parent ? parent.height : 0
    // The body is given its text only while the dialog shows, once the dialog's width is final:
    // a rich text is laid out anew at every change of its width, and each layout of an emoji
    // decodes its picture again. Made with its text, the body went through some twenty layouts
    // while the dialog's layouts settled.
    property bool bodyShown: false

    readonly property alias unopenedLink: unopenedLink

    onAboutToShow: bodyShown = true
    onClosed: {
        bodyShown = false
        unopenedLink.clear()
    }
    onBodyHtmlChanged: unopenedLink.clear()

    parent: Overlay.overlay
    modal: true
    focus: true
    width: Math.max(0, Math.min(windowWidth - 36, 360))
    implicitHeight: Math.min(windowHeight * 0.8, announcementColumn.implicitHeight)
    anchors.centerIn: parent
    padding: 0
    background: Rectangle {
        radius: Theme.menuItemRadius
        color: Theme.elevatedSurfaceColor
        border.width: 1
        border.color: Theme.hairlineColor
    }
    contentItem: ColumnLayout {
        id: announcementColumn
        spacing: 0

        RowLayout {
            id: announcementHeader
            objectName: "announcementHeader"
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 12
            Layout.topMargin: 16
            Layout.bottomMargin: 14
            spacing: 10

            Text {
                objectName: "announcementTitleText"
                Layout.fillWidth: true
                textFormat: Text.PlainText
                text: announcementDialog.titleText
                color: Theme.textColor
                font.pixelSize: Theme.emphasisFontSize
                font.weight: Theme.emphasisFontWeight
                wrapMode: Text.Wrap
                // The server's title: it wraps, yet a runaway one cannot push the body away.
                maximumLineCount: 4
                elide: Text.ElideRight
                verticalAlignment: Text.AlignVCenter
            }
            DialogCloseButton {
                id: announcementCloseButton
                objectName: "announcementCloseButton"
                onClicked: announcementDialog.close()
            }
        }

        FocusTrap {
            popup: announcementDialog
            initialFocus: announcementCloseButton
        }

        Rectangle {
            id: announcementDivider
            objectName: "announcementDivider"
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: Theme.dividerColor
        }

        Flickable {
            id: announcementFlick
            objectName: "announcementFlick"
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(
                Math.max(96, announcementDialog.windowHeight * 0.8 - announcementHeader.implicitHeight
                             - 16 - 14 - announcementDivider.height
                             - (unopenedLink.visible ? linkDivider.height + 14
                                                       + unopenedLink.implicitHeight + 18 : 0)),
                announcementContentArea.height)
            clip: true
            contentWidth: width
            contentHeight: announcementContentArea.height
            interactive: contentHeight > height
            boundsBehavior: Flickable.StopAtBounds
            flickableDirection: Flickable.VerticalFlick

            Item {
                id: announcementContentArea
                width: announcementFlick.width
                // The body's height, not its implicit height: asking for the implicit size makes
                // the text lay itself out once more, unwrapped, at every change.
                height: announcementContent.height + 52

                Text {
                    id: announcementContent
                    objectName: "announcementContent"
                    x: 20
                    y: 18
                    // The dialog's own width, which is set before the dialog shows, rather than
                    // the area's, which the column's layout passes change a few times.
                    width: announcementDialog.width - 40
                    textFormat: Text.RichText
                    // Qt's HTML reader paints every link in the palette's pure blue, which a rich
                    // text's linkColor does not replace: the theme's link colour comes in as a
                    // style rule of the body. So does the line height: the item's lineHeight
                    // rewrites every paragraph's format, a full layout more, at each change. The
                    // body itself names no font, size or colour, so it is drawn in this item's.
                    text: !announcementDialog.bodyShown || announcementDialog.bodyHtml === "" ? ""
                          : "<style>a { color: " + Theme.accentColor + "; } "
                            + "p, li { line-height: 125%; }</style>" + announcementDialog.bodyHtml
                    // Words wrap; a word longer than the line (a long address) breaks rather than
                    // running out of view.
                    wrapMode: Text.Wrap
                    color: Theme.mutedTextColor
                    linkColor: Theme.accentColor
                    font.pixelSize: Theme.bodyFontSize
                    onLinkActivated: function (link) {
                        if (WebLinks.isWebAddress(link))
                            unopenedLink.open(link)
                    }

                    HoverHandler {
                        cursorShape: announcementContent.hoveredLink !== ""
                                     ? Qt.PointingHandCursor : Qt.ArrowCursor
                    }
                }
            }
        }

        Rectangle {
            id: linkDivider
            visible: unopenedLink.visible
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: Theme.dividerColor
        }

        UnopenedLink {
            id: unopenedLink
            objectName: "announcementUnopenedLink"
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.topMargin: 14
            Layout.bottomMargin: 18
            message: Translations.t("link_not_opened_message")
        }
    }
}
