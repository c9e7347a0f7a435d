import QtQuick
import QtQuick.Layouts
import appclient

// What the connect page shows without a display subscription: the free-plan claim, an empty
// summary card, a hero panel whose power button stops a connection or leads to the store or the
// sign-in, and the route entry's twin. It scrolls (and pulls to refresh) as one. Until the
// session's first plan list is known it says that the plans are loading, and when the list could
// not be loaded it says so and offers a retry, instead of the planless account (the hero stays
// only while a connection needs its power button).
Flickable {
    id: emptyStateFlickable
    objectName: "emptyStateFlickable"

    required property var page

    clip: true
    boundsBehavior: Flickable.DragOverBounds
    contentWidth: width
    contentHeight: Math.max(height + 1, emptyStateContent.implicitHeight)

    FocusHome {
        control: emptyPowerButton
    }

    ColumnLayout {
        id: emptyStateContent
        objectName: "emptyStateContent"
        width: emptyStateFlickable.width
        height: Math.max(emptyStateFlickable.height, implicitHeight)
        spacing: 12

        readonly property bool loadFailed: emptyStateFlickable.page.showingListLoadFailure
        readonly property bool loading: emptyStateFlickable.page.showingListLoading
        // Signed out, or the account's list is known to hold no plan.
        readonly property bool planless: !loadFailed && !loading
        readonly property bool heroNeeded: planless || service.isConnected
                                           || service.isConnecting || service.isDisconnecting
                                           || service.connectionCleanupRequired

        PlanListStatePanel {
            visible: !emptyStateContent.planless
            loading: emptyStateContent.loading
            page: emptyStateFlickable.page
        }

        FreeTimeButton {
            visible: emptyStateContent.planless
            page: emptyStateFlickable.page
        }

        SubscriptionSummaryCard {
            id: noPlanSummaryCard
            objectName: "noPlanSummaryCard"
            visible: emptyStateContent.planless
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignHCenter
            Layout.minimumHeight: emptyStateFlickable.page.subscriptionSummaryCardMinimumHeight
            subscriptionData: ({})
            isLoggedIn: auth.isLoggedIn
            emptyActionEnabled: true
            onEmptyActionRequested: emptyStateFlickable.page.handleEmptyStateAction()
        }

        Rectangle {
            objectName: "emptyHeroArea"
            visible: emptyStateContent.heroNeeded
            Layout.fillWidth: true
            Layout.fillHeight: true
            color: "transparent"
            implicitHeight: emptyHeroLayout.implicitHeight
                            + Math.max(0, emptyStateFlickable.page.summaryToHeroSpacing - 12)

            ColumnLayout {
                id: emptyHeroLayout
                anchors.top: parent.top
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.topMargin: Math.max(0, emptyStateFlickable.page.summaryToHeroSpacing - 12)
                anchors.leftMargin: 14
                anchors.rightMargin: 14
                height: implicitHeight
                spacing: 14

                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.fillHeight: false
                    Layout.preferredHeight: implicitHeight
                    Layout.maximumHeight: implicitHeight
                    Layout.alignment: Qt.AlignTop
                    spacing: 12

                    Item {
                        objectName: "emptyHeroPanel"
                        Layout.fillWidth: true
                        Layout.preferredHeight: emptyStateFlickable.page.heroPanelHeight

                        HeroDecoration {
                            objectName: "emptyHeroDecoration"
                            anchors.centerIn: parent
                            covered: !emptyStateFlickable.page.active
                            haloColor: Theme.accentColor
                            haloOpacity: 0.10
                            softColor: emptyStateFlickable.page.accentSoftColor
                            shadowColor: emptyStateFlickable.page.accentShadowColor
                            shadowOpacity: 0.16
                            coreColor: Theme.accentColor
                            coreOpacity: 0.09
                        }

                        Item {
                            anchors.fill: parent
                            anchors.margins: 8

                            Item {
                                id: emptyPowerCluster
                                objectName: "emptyPowerCluster"
                                width: 214
                                height: 214
                                anchors.centerIn: parent

                                Rectangle {
                                    id: emptyPowerCorona
                                    objectName: "emptyPowerCorona"
                                    width: 200
                                    height: 200
                                    radius: 100
                                    anchors.centerIn: parent
                                    color: emptyStateFlickable.page.accentSoftColor
                                    opacity: 0.30
                                }

                                PowerButton {
                                    id: emptyPowerButton
                                    namePrefix: "empty"
                                    softColor: emptyStateFlickable.page.accentSoftColor
                                    interactive: !service.isDisconnecting
                                    busy: !interactive
                                    onClicked: {
                                        emptyPowerButton.pulse()
                                        emptyStateFlickable.page.handleEmptyStateAction(true)
                                    }
                                }
                            }

                            Text {
                                objectName: "emptyPowerStatusText"
                                anchors.top: emptyPowerCluster.bottom
                                anchors.topMargin: 22
                                anchors.horizontalCenter: parent.horizontalCenter
                                width: parent.width
                                textFormat: Text.PlainText
                                horizontalAlignment: Text.AlignHCenter
                                wrapMode: Text.WordWrap
                                color: Theme.textColor
                                font.pixelSize: 18
                                font.weight: Theme.emphasisFontWeight
                                text: service.isDisconnecting ? Translations.t("disconnecting_status")
                                    : service.isConnecting ? Translations.t("connecting_status")
                                    : service.isConnected ? Translations.t("connected_status")
                                    : !auth.isLoggedIn ? Translations.t("not_logged_in")
                                    : emptyStateContent.planless
                                      ? Translations.t("no_purchased_subscription") : ""
                            }
                        }
                    }

                    EmptyRouteEntryButton {
                        id: emptyNodeSelectorButton
                        visible: emptyStateContent.planless
                        page: emptyStateFlickable.page
                    }
                }
            }
        }

        Item {
            visible: !emptyStateContent.heroNeeded
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
    }
}
