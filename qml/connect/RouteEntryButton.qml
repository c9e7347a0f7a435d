import QtQuick
import appclient

// The route entry of the plan card: the route the card's subscription will use (the live one
// while connected, else the remembered choice) with its flag or icon; a click opens the route
// picker. `page` is the connect page, `card` the plan card.
RouteEntryFrame {
    id: nodeSelectorButton

    required property var page
    required property var card

    // Guarded reads: bindings run once before the required properties are in place.
    readonly property var cardData: card && card.subData ? card.subData : ({})
    readonly property bool cardActive: !!card && card.isActiveSubscription === true
    readonly property int selectionMemoryRevision: subscribeHandler.rememberedSelectionRevision
    readonly property bool isAutoSelected: cardActive
            ? service.autoRoute
            : selectionMemoryRevision >= 0
              && subscribeHandler.rememberedAutoForSubscription(cardData.url || "")
    readonly property string selectedCluster: {
        const revision = page ? page.subscriptionDataRevision : 0
        if (cardActive && !isAutoSelected)
            return subscribeHandler.routeGroupForTag(service.selectedProxy).clusterKey || ""
        if (!cardActive && !isAutoSelected) {
            const memory = selectionMemoryRevision
            // A plan without an automatic route shows its first route in the picker's order,
            // which follows the presentation's group order.
            const presentation = typeof subscriptionPresentation !== "undefined"
                    ? subscriptionPresentation.revision : 0
            return subscribeHandler.rememberedClusterForSubscription(cardData.url || "")
        }
        return ""
    }
    readonly property string nodeSummary: {
        const automatic = cardData.tier === "free" ? Translations.t("auto_free_route")
                                                   : Translations.t("auto_route")
        if (isAutoSelected)
            return automatic
        if (selectedCluster !== "")
            return subscribeHandler.clusterDisplayName(selectedCluster,
                                                       Translations.currentLanguage)
        return automatic
    }
    readonly property string clusterFlagIcon: subscribeHandler.clusterFlagIconPath(selectedCluster)
    readonly property bool hasFlag: clusterFlagIcon !== ""
    readonly property bool hasSelection: selectedCluster !== ""

    namePrefix: "nodeSelector"
    label: nodeSummary
    transitionActive: !!page && page.connectionTransitionInProgress
    onClicked: {
        if (cardData.has_remaining_traffic === false) {
            page.showNoRemainingTraffic()
            return
        }
        page.openNodePicker(card.subscriptionIndex, cardData.url || "")
    }

    AppIcon {
        objectName: "nodeSelectorShuffleIcon"
        anchors.fill: parent
        source: "qrc:/icons/shuffle.svg"
        tint: Theme.accentColor
        visible: nodeSelectorButton.isAutoSelected
    }
    AppIcon {
        objectName: "nodeSelectorRouteIcon"
        anchors.fill: parent
        source: nodeSelectorButton.hasSelection ? "qrc:/icons/globe.svg" : "qrc:/icons/pin.svg"
        tint: Theme.accentColor
        visible: !nodeSelectorButton.isAutoSelected
                 && (!nodeSelectorButton.hasSelection || !nodeSelectorButton.hasFlag)
    }
    Image {
        id: nodeSelectorFlagImage
        objectName: "nodeSelectorFlagImage"
        width: 24
        height: 18
        anchors.centerIn: parent
        source: nodeSelectorButton.clusterFlagIcon
        fillMode: Image.PreserveAspectFit
        sourceSize.width: 96
        sourceSize.height: 72
        smooth: true
        visible: !nodeSelectorButton.isAutoSelected && nodeSelectorButton.hasSelection
                 && nodeSelectorButton.hasFlag
    }
    Rectangle {
        anchors.fill: nodeSelectorFlagImage
        color: "transparent"
        border.width: 1
        border.color: Theme.hairlineColor
        visible: nodeSelectorFlagImage.visible
    }
}
