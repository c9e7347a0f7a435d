import QtQuick
import QtQuick.Layouts
import appclient

// The one plan card of the connect page, for the display subscription: its summary, the hero
// panel with the power button, and the route entry. A delegate of the page's card list.
Rectangle {
    id: subscriptionCard
    objectName: "subscriptionCard"

    required property var page

    readonly property int subscriptionIndex: {
        page.subscriptionDataRevision
        return page.displaySubscriptionIndex()
    }
    property var subData: {
        page.subscriptionDataRevision
        service.isConnected
        service.connectedSubscription
        page.connectedSubscriptionSnapshot
        return page.displaySubscriptionData()
    }
    property bool isActiveSubscription: service.isConnected
        && page.subscriptionMatchesConnected(page.recordText(subData, "url"),
                                             page.recordText(subData, "id_string"))
    readonly property bool connectInProgress: service.isConnecting
    readonly property bool disconnectInProgress: service.isDisconnecting
    property bool reconnectInProgress: false
    readonly property bool displayedConnected: connectInProgress ? false
                                             : reconnectInProgress ? false
                                             : isActiveSubscription
    readonly property string statusText: disconnectInProgress
        ? Translations.t("disconnecting_status")
        : (connectInProgress || reconnectInProgress)
          ? Translations.t("connecting_status")
          : displayedConnected
            ? Translations.t("connected_status_with_route").arg(
                  page.connectedRouteLabel(page.recordText(subData, "tier"),
                                           service.selectedProxy))
            : Translations.t("tap_connect")
    readonly property color softColor: displayedConnected ? page.successSoftColor
                                                          : page.accentSoftColor
    // The card's route, as its route entry resolves it (one rule for both).
    readonly property alias selectionMemoryRevision: nodeSelectorButton.selectionMemoryRevision
    readonly property alias isAutoSelected: nodeSelectorButton.isAutoSelected
    readonly property alias selectedCluster: nodeSelectorButton.selectedCluster
    readonly property alias nodeSummary: nodeSelectorButton.nodeSummary
    readonly property alias heroPanel: heroPanel
    readonly property alias nodeSelectorButton: nodeSelectorButton

    width: ListView.view ? ListView.view.width : 0
    height: Math.max(ListView.view ? ListView.view.height : 0, cardLayout.implicitHeight + 28)
    color: "transparent"

    // The power button is the card's main control: the keyboard waits there while the route
    // entry is held back by a connection's change.
    FocusHome {
        control: heroPanel.powerButton
    }

    ColumnLayout {
        id: cardLayout
        anchors.fill: parent
        anchors.margins: 12
        spacing: 12

        SubscriptionSummaryCard {
            id: subscriptionSummaryCard
            objectName: "subscriptionSummaryCard"
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignHCenter
            Layout.leftMargin: -12
            Layout.rightMargin: -12
            Layout.topMargin: 4
            Layout.minimumHeight: subscriptionCard.page.subscriptionSummaryCardMinimumHeight
            subscriptionData: subscriptionCard.subData
            isLoggedIn: auth.isLoggedIn
            onResetTrafficRequested: {
                if (!subscriptionCard.page.connectionTransitionInProgress)
                    subscriptionCard.page.openStoreRequested()
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: false
            Layout.preferredHeight: implicitHeight
            Layout.maximumHeight: implicitHeight
            Layout.alignment: Qt.AlignTop
            Layout.topMargin: Math.max(0, subscriptionCard.page.summaryToHeroSpacing - 12)
            spacing: 12

            ConnectHero {
                id: heroPanel
                Layout.fillWidth: true
                Layout.preferredHeight: subscriptionCard.page.heroPanelHeight
                page: subscriptionCard.page
                card: subscriptionCard
            }
        }

        RouteEntryButton {
            id: nodeSelectorButton
            page: subscriptionCard.page
            card: subscriptionCard
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: 3
        }
    }
}
