import QtQuick
import appclient
import QtQuick.Controls
import QtQuick.Layouts

// The side menu. It decides nothing beyond its own looks: every choice leaves as a signal (the
// choice first, then closeRequested) and the content shell decides what follows.
Item {
    id: menuPage
    objectName: "menuPage"

    // Shown by the content shell (set while it slides in and until it starts to slide out).
    property bool open: false
    property bool isLoggedIn: false
    property string userEmail: ""
    property int currentSection: 0
    property var currentSubscription: ({})

    readonly property bool isMobile: Qt.platform.os === "android" || Qt.platform.os === "ios"
    readonly property int avatarSize: isMobile ? 58 : 56
    readonly property bool isDarkMode: Theme.darkMode
    readonly property int menuItemHeight: Theme.menuItemHeight
    readonly property int metaFontSize: Theme.metaFontSize
    readonly property int bodyFontSize: Theme.bodyFontSize
    readonly property int emphasisFontSize: Theme.emphasisFontSize
    readonly property int sectionFontSize: Theme.sectionFontSize
    readonly property color activeBackgroundColor: Theme.activeBackgroundColor
    readonly property color hoverBackgroundColor: Theme.hoverBackgroundColor

    property alias profileLoginArea: profileLoginArea

    signal sectionSelected(int index)
    signal loginRequested()
    signal logoutRequested()
    signal closeRequested()
    signal aboutRequested()

    function menuItemBackground(isActive, isHovered, isDown) {
        if (isActive)
            return activeBackgroundColor
        if (isDown || isHovered)
            return hoverBackgroundColor
        return "transparent"
    }
    function menuItemTitleColor(isActive) { return isActive ? Theme.accentColor : Theme.textColor }
    function menuItemIconColor(isActive) { return isActive ? Theme.accentColor : Theme.iconColor }
    function disabledMenuItemBackground() { return "transparent" }
    function disabledMenuItemTitleColor() { return Theme.subtleTextColor }
    function disabledMenuItemIconColor() { return Theme.iconDisabledColor }

    function syncCurrentSubscription() {
        currentSubscription = subscribeHandler.subscriptionCount > 0
                ? subscribeHandler.getSubscription(0) : ({})
    }

    Component.onCompleted: syncCurrentSubscription()

    // While open the menu holds the keyboard: it enters on the close button (with the focus
    // ring when a key opened the menu), Tab stays inside, Escape closes it, and the keyboard goes
    // back to the menu button after.
    FocusTrap {
        active: menuPage.open
        initialFocus: closeButton
        onEscapePressed: menuPage.closeRequested()
    }

    FocusInView {
        flickable: menuFlickable
        bottomClearance: menuScrollHint.height
    }

    // At the smallest windows the last entries (Settings among them) lie below the fold: say
    // so, as the connect page does.
    ScrollHint {
        id: menuScrollHint
        objectName: "menuScrollHint"
        flickable: menuFlickable
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        z: 10
    }

    Connections {
        target: subscribeHandler
        function onSubscriptionsChanged() { menuPage.syncCurrentSubscription() }
    }

    // One section entry; `gated` entries need a signed-in user and show a lock otherwise.
    component MenuEntry: Button {
        id: entry

        // Inline components do not see the outer ids: the menu is handed in.
        property var menu: null
        property int sectionIndex: 0
        property bool gated: false
        property url iconSource
        property string titleKey: ""
        readonly property bool isActive: entry.menu.currentSection === sectionIndex

        Layout.fillWidth: true
        Layout.preferredHeight: entry.menu.menuItemHeight
        leftPadding: 14
        rightPadding: 14
        enabled: !gated || entry.menu.isLoggedIn
        hoverEnabled: !gated || enabled

        HoverHandler {
            cursorShape: entry.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
        }
        FocusRing {
            shown: entry.visualFocus
            controlRadius: 14
            // Inside the entry: the menu clips at its sides.
            offset: -Theme.focusRingWidth
        }
        Keys.onReturnPressed: if (entry.enabled) entry.clicked()
        Keys.onEnterPressed: if (entry.enabled) entry.clicked()

        background: Rectangle {
            radius: 14
            color: entry.enabled
                   ? entry.menu.menuItemBackground(entry.isActive, entry.hovered, entry.down)
                   : entry.menu.disabledMenuItemBackground()
        }

        contentItem: RowLayout {
            spacing: 14

            AppIcon {
                source: entry.iconSource
                tint: entry.enabled ? entry.menu.menuItemIconColor(entry.isActive)
                                    : entry.menu.disabledMenuItemIconColor()
            }

            Text {
                Layout.fillWidth: true
                textFormat: Text.PlainText
                text: Translations.t(entry.titleKey)
                color: entry.enabled ? entry.menu.menuItemTitleColor(entry.isActive)
                                     : entry.menu.disabledMenuItemTitleColor()
                font.pixelSize: entry.menu.sectionFontSize
                font.weight: (entry.isActive && entry.enabled) ? Theme.emphasisFontWeight
                                                               : Theme.bodyFontWeight
                elide: Text.ElideRight
                verticalAlignment: Text.AlignVCenter
            }

            AppIcon {
                objectName: "lockIcon"
                visible: entry.gated && !entry.menu.isLoggedIn
                implicitWidth: 16
                implicitHeight: 16
                source: "qrc:/icons/lock.svg"
                tint: entry.menu.disabledMenuItemIconColor()
            }
        }

        onClicked: {
            entry.menu.sectionSelected(sectionIndex)
            entry.menu.closeRequested()
        }
    }

    Flickable {
        id: menuFlickable
        objectName: "menuFlickable"
        anchors.fill: parent
        clip: true
        contentWidth: width
        contentHeight: Math.max(height + 1, menuColumn.height)
        boundsBehavior: Flickable.DragOverBounds

        ColumnLayout {
            id: menuColumn
            width: menuFlickable.width
            height: Math.max(menuFlickable.height, implicitHeight)
            spacing: 18

            RowLayout {
                Layout.fillWidth: true
                spacing: 12

                Button {
                    id: closeButton
                    objectName: "closeButton"
                    Layout.preferredWidth: 40
                    Layout.preferredHeight: 40
                    padding: 0
                    hoverEnabled: true

                    HoverHandler { cursorShape: Qt.PointingHandCursor }
                    FocusRing {
                        shown: closeButton.visualFocus
                        controlRadius: 14
                        offset: -Theme.focusRingWidth
                    }
                    Keys.onReturnPressed: closeButton.clicked()
                    Keys.onEnterPressed: closeButton.clicked()

                    background: Rectangle {
                        radius: 14
                        color: menuPage.menuItemBackground(false, closeButton.hovered,
                                                           closeButton.down)
                    }
                    contentItem: Item {
                        AppIcon {
                            anchors.centerIn: parent
                            source: "qrc:/icons/close.svg"
                            tint: menuPage.menuItemIconColor(false)
                        }
                    }
                    onClicked: menuPage.closeRequested()
                }

                Item {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 40
                    Layout.alignment: Qt.AlignVCenter

                    Image {
                        objectName: "menuLogo"
                        anchors.centerIn: parent
                        width: 124
                        height: 124 * 598 / 1851
                        source: "qrc:/branding/logo.svg"
                        sourceSize.width: 248
                        fillMode: Image.PreserveAspectFit
                        smooth: true
                        mipmap: true
                        opacity: menuPage.isDarkMode ? 0.96 : 0.9
                    }
                }

                Item {
                    Layout.preferredWidth: 40
                    Layout.preferredHeight: 40
                }
            }

            Rectangle {
                id: profileLoginTarget
                objectName: "profileLoginTarget"
                Layout.fillWidth: true
                Layout.topMargin: 6
                implicitHeight: menuPage.avatarSize
                radius: Theme.menuItemRadius
                color: (menuPage.isLoggedIn
                        || !(profileLoginArea.containsMouse || profileLoginArea.pressed))
                       ? "transparent"
                       : (profileLoginArea.pressed ? Theme.activeBackgroundColor
                                                   : Theme.hoverBackgroundColor)
                Behavior on color { ColorAnimation { duration: 120; easing.type: Easing.OutCubic } }

                // Signed out it is the way to sign in: Tab reaches it (a click never focuses
                // it), and Return, Enter or Space acts.
                activeFocusOnTab: !menuPage.isLoggedIn
                Keys.onReturnPressed: profileLoginTarget.requestLogin()
                Keys.onEnterPressed: profileLoginTarget.requestLogin()
                Keys.onSpacePressed: profileLoginTarget.requestLogin()
                function requestLogin() {
                    if (menuPage.isLoggedIn)
                        return
                    menuPage.loginRequested()
                    menuPage.closeRequested()
                }

                FocusRing {
                    shown: profileLoginTarget.activeFocus && !menuPage.isLoggedIn
                    controlRadius: Theme.menuItemRadius
                    offset: -Theme.focusRingWidth
                }

                RowLayout {
                    anchors.fill: parent
                    spacing: 10

                    Rectangle {
                        id: defaultAvatar
                        Layout.preferredWidth: menuPage.avatarSize
                        Layout.preferredHeight: menuPage.avatarSize
                        Layout.alignment: Qt.AlignTop
                        radius: width / 2
                        color: Theme.activeBackgroundColor

                        AppIcon {
                            anchors.centerIn: parent
                            width: 30
                            height: 30
                            source: "qrc:/icons/user.svg"
                            tint: Theme.accentColor
                        }
                    }

                    Item {
                        id: profileSummaryTapArea
                        Layout.fillWidth: true
                        Layout.preferredHeight: Math.max(menuPage.avatarSize,
                                                         profileSummaryRow.implicitHeight)
                        Layout.alignment: Qt.AlignVCenter

                        ColumnLayout {
                            id: profileSummaryRow
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 7

                            Text {
                                objectName: "profileTitle"
                                Layout.fillWidth: true
                                textFormat: Text.PlainText
                                text: menuPage.isLoggedIn ? menuPage.userEmail
                                                          : Translations.t("please_login")
                                color: (!menuPage.isLoggedIn && profileLoginArea.containsMouse)
                                       ? Theme.accentColor : Theme.textColor
                                font.pixelSize: menuPage.isLoggedIn ? menuPage.emphasisFontSize
                                                                    : menuPage.bodyFontSize
                                font.weight: Theme.emphasisFontWeight
                                elide: Text.ElideRight
                                Behavior on color {
                                    ColorAnimation { duration: 120; easing.type: Easing.OutCubic }
                                }
                            }

                            Text {
                                objectName: "profileHint"
                                Layout.fillWidth: true
                                visible: !menuPage.isLoggedIn
                                textFormat: Text.PlainText
                                text: Translations.t("click_to_login")
                                color: Theme.mutedTextColor
                                font.pixelSize: menuPage.bodyFontSize - 1
                                wrapMode: Text.WordWrap
                            }
                        }
                    }
                }

                MouseArea {
                    id: profileLoginArea
                    objectName: "profileLoginArea"
                    anchors.fill: parent
                    enabled: !menuPage.isLoggedIn
                    hoverEnabled: enabled
                    cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                    onClicked: profileLoginTarget.requestLogin()
                }
            }

            SubscriptionSummaryCard {
                id: trafficSummaryCard
                objectName: "trafficSummaryCard"
                Layout.fillWidth: true
                Layout.topMargin: 4
                visible: menuPage.isLoggedIn
                subscriptionData: menuPage.currentSubscription
                isLoggedIn: menuPage.isLoggedIn
                emptyActionEnabled: true
                showResetActionWithoutTraffic: true
                showResetScheduleWithoutTraffic: false
                onResetTrafficRequested: {
                    menuPage.sectionSelected(1)
                    menuPage.closeRequested()
                }
                onEmptyActionRequested: {
                    menuPage.sectionSelected(1)
                    menuPage.closeRequested()
                }
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 1
                color: Theme.dividerColor
            }

            ColumnLayout {
                Layout.fillWidth: true
                Layout.fillHeight: true
                spacing: 4

                MenuEntry {
                    id: connectButton
                    menu: menuPage
                    objectName: "connectButton"
                    sectionIndex: 0
                    iconSource: "qrc:/icons/connect.svg"
                    titleKey: "connect"
                }
                MenuEntry {
                    id: storeButton
                    menu: menuPage
                    objectName: "storeButton"
                    sectionIndex: 1
                    gated: true
                    iconSource: "qrc:/icons/store.svg"
                    titleKey: "store"
                }
                MenuEntry {
                    id: ticketButton
                    menu: menuPage
                    objectName: "ticketButton"
                    sectionIndex: 2
                    iconSource: "qrc:/icons/ticket.svg"
                    titleKey: "tickets"
                }
                MenuEntry {
                    id: officialSiteButton
                    menu: menuPage
                    objectName: "officialSiteButton"
                    sectionIndex: 6
                    iconSource: "qrc:/icons/external-link.svg"
                    titleKey: "official_site_nav"
                }
                MenuEntry {
                    id: announcementButton
                    menu: menuPage
                    objectName: "announcementButton"
                    sectionIndex: 5
                    gated: true
                    iconSource: "qrc:/icons/announcement.svg"
                    titleKey: "announcement"
                }
                MenuEntry {
                    id: rewardButton
                    menu: menuPage
                    objectName: "rewardButton"
                    sectionIndex: 3
                    iconSource: "qrc:/icons/reward.svg"
                    titleKey: "rewards"
                }
                MenuEntry {
                    id: settingsButton
                    menu: menuPage
                    objectName: "settingsButton"
                    sectionIndex: 4
                    iconSource: "qrc:/icons/settings.svg"
                    titleKey: "settings"
                }

                Item {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.minimumHeight: 12
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 4

                    Button {
                        id: logoutButton
                        objectName: "logoutButton"
                        Layout.fillWidth: true
                        Layout.preferredHeight: menuPage.menuItemHeight
                        leftPadding: 14
                        rightPadding: 14
                        hoverEnabled: true

                        HoverHandler { cursorShape: Qt.PointingHandCursor }
                        FocusRing {
                            shown: logoutButton.visualFocus
                            controlRadius: 14
                            offset: -Theme.focusRingWidth
                        }
                        Keys.onReturnPressed: logoutButton.clicked()
                        Keys.onEnterPressed: logoutButton.clicked()

                        background: Rectangle {
                            radius: 14
                            color: menuPage.menuItemBackground(false, logoutButton.hovered,
                                                               logoutButton.down)
                        }
                        contentItem: RowLayout {
                            spacing: 14

                            AppIcon {
                                source: "qrc:/icons/logout.svg"
                                tint: menuPage.menuItemIconColor(false)
                            }

                            Text {
                                objectName: "logoutText"
                                Layout.fillWidth: true
                                textFormat: Text.PlainText
                                text: menuPage.isLoggedIn ? Translations.t("logout")
                                                          : Translations.t("click_to_login")
                                color: menuPage.menuItemTitleColor(false)
                                font.pixelSize: menuPage.sectionFontSize
                                elide: Text.ElideRight
                                verticalAlignment: Text.AlignVCenter
                            }
                        }
                        onClicked: {
                            if (menuPage.isLoggedIn)
                                menuPage.logoutRequested()
                            else
                                menuPage.loginRequested()
                            menuPage.closeRequested()
                        }
                    }

                    Text {
                        id: versionLabel
                        objectName: "versionLabel"
                        Layout.alignment: Qt.AlignHCenter
                        Layout.topMargin: 6
                        Layout.bottomMargin: 6
                        textFormat: Text.PlainText
                        text: "v" + ((typeof appInfo !== "undefined" && appInfo)
                                     ? appInfo.version : "")
                        font.pixelSize: Theme.metaFontSize
                        color: versionTap.containsMouse ? Theme.accentColor
                                                        : Theme.mutedTextColor

                        // The way to the about dialog by keyboard: Tab reaches it (a click
                        // never focuses it), and Return, Enter or Space opens the dialog.
                        activeFocusOnTab: true
                        Keys.onReturnPressed: menuPage.aboutRequested()
                        Keys.onEnterPressed: menuPage.aboutRequested()
                        Keys.onSpacePressed: menuPage.aboutRequested()

                        FocusRing {
                            shown: versionLabel.activeFocus
                            controlRadius: 4
                        }

                        MouseArea {
                            id: versionTap
                            objectName: "versionTap"
                            anchors.fill: parent
                            hoverEnabled: true
                            cursorShape: Qt.PointingHandCursor
                            onClicked: menuPage.aboutRequested()
                        }
                    }
                }
            }
        }
    }
}
