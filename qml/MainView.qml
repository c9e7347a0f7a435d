import QtQuick
import appclient
import QtQuick.Controls
import QtQuick.Layouts

// The content shell: header, divider and the page stack of the seven sections and the three
// sign-in views. The sections and the side menu fill in as their pages land.
Item {
    id: mainView

    readonly property bool isMobile: Qt.platform.os === "android" || Qt.platform.os === "ios"

    property int currentSection: 0
    property string authPage: ""
    readonly property bool showingAuthPage: authPage !== ""
    property string resetPasswordMode: "email"
    property bool showingMenu: false
    // Pop-up announcements may open once the shell shows a signed-in section.
    readonly property bool canShowStartupAnnouncement: auth.isLoggedIn && !showingAuthPage

    signal showMessage(string title, string text)
    signal announcementSelected(var item)
    signal updateRequested()

    readonly property var sectionTitleKeys: ["connect", "store", "tickets", "rewards", "settings",
                                             "announcement", "official_site_nav"]

    function showLoginPage() {
        authPage = "login"
        showingMenu = false
    }
    function clearAuthPage() { authPage = "" }
    function hideMenuPage() { showingMenu = false }

    Connections {
        target: auth
        function onIsLoggedInChanged() {
            if (auth.isLoggedIn) {
                mainView.clearAuthPage()
                mainView.hideMenuPage()
            } else {
                mainView.currentSection = 0
                mainView.hideMenuPage()
                mainView.showLoginPage()
            }
        }
        function onLoginSucceeded() {
            mainView.currentSection = 0
            mainView.clearAuthPage()
            mainView.hideMenuPage()
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            ToolButton {
                id: menuButton
                Layout.preferredWidth: 40
                Layout.preferredHeight: 40
                onClicked: mainView.showingMenu = !mainView.showingMenu
                contentItem: AppIcon {
                    source: "qrc:/icons/menu.svg"
                    tint: Theme.iconColor
                }
                background: Rectangle {
                    radius: Theme.menuItemRadius
                    color: menuButton.down ? Theme.activeBackgroundColor
                                           : (menuButton.hovered ? Theme.hoverBackgroundColor
                                                                 : "transparent")
                }
            }

            Text {
                Layout.fillWidth: true
                textFormat: Text.PlainText
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
                font.pixelSize: mainView.isMobile ? 20 : 24
                font.weight: Theme.emphasisFontWeight
                color: Theme.textColor
                text: mainView.authPage === "login" ? Translations.t("login")
                    : mainView.authPage === "register" ? Translations.t("create_account")
                    : mainView.authPage === "reset" ? Translations.t("reset_password")
                    : Translations.t(mainView.sectionTitleKeys[mainView.currentSection] || "")
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: Theme.dividerColor
        }

        StackLayout {
            id: pageStack
            objectName: "pageStack"
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: mainView.authPage === "login" ? 7
                        : mainView.authPage === "register" ? 8
                        : mainView.authPage === "reset" ? 9
                        : mainView.currentSection

            Repeater {
                model: 10
                Item {}
            }
        }
    }
}
