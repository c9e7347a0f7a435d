import QtQuick
import QtQuick.Controls
import appclient
import "supportLink.js" as SupportLink

// The support page: one button opens the hosted support chat in the browser, with the user's
// contact details and a descriptive nickname already in the link, and says so when nothing on the
// desktop could open it. It makes no request of its own.
Item {
    id: ticketPage

    // Set by the shell while the page is the visible section; the page does not read it.
    property bool active: false

    readonly property string supportChatBaseUrl: "https://" + SupportChatConfig.host
                                                 + "/chat/embed/?website_id="
                                                 + SupportChatConfig.siteId
    readonly property alias openChatButton: openChatButton
    readonly property alias supportFlash: supportFlash

    function crispParam(value) {
        return SupportLink.crispParam(value)
    }

    // Built afresh at each click. The account is read only while signed in: the fields of a
    // stored account that is still being restored never reach the link.
    function buildSupportChatUrl() {
        const account = auth.isLoggedIn
                ? { "email": auth.userEmail, "telephone": auth.userTelephone, "userId": auth.userId }
                : null
        return SupportLink.buildSupportChatUrl(supportChatBaseUrl, account, appInfo.name,
                                               appInfo.version)
    }

    // Says so when the desktop had nothing to open the chat with.
    readonly property LinkOpener chatLink: LinkOpener {
        onNotOpened: supportFlash.showError(Translations.t("link_open_failed_title"),
                                            Translations.t("link_open_failed_message"))
    }

    function openSupportChat() {
        chatLink.open(buildSupportChatUrl())
    }

    Column {
        anchors.centerIn: parent
        width: Math.max(0, Math.min(ticketPage.width - 32, 360))
        spacing: 16

        Text {
            objectName: "supportChatTitle"
            width: parent.width
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            color: Theme.textColor
            font.pixelSize: 22
            font.weight: Theme.emphasisFontWeight
            text: Translations.t("support_chat_title")
        }

        Text {
            objectName: "supportChatMessage"
            width: parent.width
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            lineHeight: 1.3
            color: Theme.mutedTextColor
            font.pixelSize: Theme.bodyFontSize
            text: Translations.t("support_chat_message")
        }

        // Always enabled, signed in or not.
        Button {
            id: openChatButton
            objectName: "openChatButton"
            width: parent.width
            height: Theme.menuItemHeight
            hoverEnabled: true
            padding: 0
            text: Translations.t("support_chat_open")

            HoverHandler {
                cursorShape: Qt.PointingHandCursor
            }
            // Keyboard focus draws the focus ring, and Return or Enter presses it as Space does.
            FocusRing {
                shown: openChatButton.visualFocus
                controlRadius: Theme.menuItemRadius
            }
            Keys.onReturnPressed: openChatButton.clicked()
            Keys.onEnterPressed: openChatButton.clicked()

            background: Rectangle {
                radius: Theme.menuItemRadius
                color: openChatButton.pressed ? Theme.authAccentPressedColor
                                              : openChatButton.hovered ? Theme.authAccentHoverColor
                                                                       : Theme.authAccentColor
            }

            contentItem: Text {
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
                color: Theme.authButtonTextColor
                font.pixelSize: Theme.sectionFontSize
                font.weight: Theme.emphasisFontWeight
                text: openChatButton.text
            }

            onClicked: ticketPage.openSupportChat()
        }
    }

    FlashMessage {
        id: supportFlash
        objectName: "supportFlash"
        anchors.horizontalCenter: parent.horizontalCenter
        z: 80
    }
}
