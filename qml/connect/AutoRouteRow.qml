import QtQuick
import QtQuick.Layouts
import appclient

// The automatic route at the top of the route picker: the whole pool of the picker's
// subscription (its free pool for a free plan); checked while the live connection uses it.
Rectangle {
    id: autoRouteRow
    objectName: "autoRouteRow"

    required property var page

    readonly property bool isActive: service.isConnected && service.autoRoute
            && autoRouteRow.page.subscriptionMatchesConnected(
                autoRouteRow.page.nodePickerSubscriptionUrl,
                autoRouteRow.page.nodePickerSubscriptionId)
    // Offered only where it can connect: a plan whose routes all lie in named groups has no
    // automatic pool and connects on its first route instead. Kept where no route can connect
    // at all, so its click still says why.
    readonly property bool offered: {
        const nodes = autoRouteRow.page.nodePickerNodes
        const index = autoRouteRow.page.nodePickerSubscriptionIndex
        return isActive || drawTag() !== ""
                || !subscribeHandler.hasAvailableRouteForSubscription(index)
    }

    // A node of the automatic pool ("" when there is none): among the running core's routes
    // while the picker's subscription is connected.
    function drawTag() {
        const page = autoRouteRow.page
        return page.nodePickerUsesLiveProxySnapshot()
                ? subscribeHandler.randomAvailableTagForSubscription(
                      page.nodePickerSubscriptionIndex, service.proxyTags)
                : subscribeHandler.randomTagForSubscription(page.nodePickerSubscriptionIndex)
    }

    visible: offered

    Layout.fillWidth: true
    Layout.minimumHeight: Theme.menuItemHeight
    // Taller where the subtitle takes a second line.
    Layout.preferredHeight: Math.max(Theme.menuItemHeight, autoRouteText.implicitHeight + 16)
    radius: Theme.menuItemRadius
    enabled: !autoRouteRow.page.connectionTransitionInProgress
    opacity: enabled ? 1.0 : 0.55
    color: isActive ? Theme.activeBackgroundColor
         : autoRouteMouseArea.containsMouse ? Theme.hoverBackgroundColor : "transparent"

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        spacing: 14

        AppIcon {
            implicitWidth: 22
            implicitHeight: 22
            Layout.alignment: Qt.AlignVCenter
            source: "qrc:/icons/shuffle.svg"
            tint: Theme.accentColor
        }
        ColumnLayout {
            id: autoRouteText
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 2

            Text {
                objectName: "autoRouteTitle"
                Layout.fillWidth: true
                text: autoRouteRow.page.nodePickerFreeTier
                      ? Translations.t("auto_free_route") : Translations.t("auto_route")
                textFormat: Text.PlainText
                color: autoRouteRow.isActive ? Theme.accentColor : Theme.textColor
                font.pixelSize: 15
                font.weight: Theme.emphasisFontWeight
                elide: Text.ElideRight
            }
            Text {
                objectName: "autoRouteSubtitle"
                Layout.fillWidth: true
                text: Translations.t("auto_route_subtitle")
                textFormat: Text.PlainText
                color: Theme.mutedTextColor
                font.pixelSize: Theme.metaFontSize
                wrapMode: Text.WordWrap
            }
        }
        AppIcon {
            objectName: "autoRouteCheck"
            implicitWidth: 18
            implicitHeight: 18
            Layout.alignment: Qt.AlignVCenter
            source: "qrc:/icons/check.svg"
            tint: Theme.accentColor
            visible: autoRouteRow.isActive
        }
        AppIcon {
            objectName: "autoRouteChevron"
            implicitWidth: 16
            implicitHeight: 16
            Layout.alignment: Qt.AlignVCenter
            source: "qrc:/icons/chevron-right.svg"
            tint: Theme.mutedTextColor
            visible: !autoRouteRow.isActive
        }
    }

    // Tab reaches the row too (a click never focuses it); Return, Enter or Space chooses it.
    activeFocusOnTab: true
    Keys.onReturnPressed: autoRouteMouseArea.clicked(null)
    Keys.onEnterPressed: autoRouteMouseArea.clicked(null)
    Keys.onSpacePressed: autoRouteMouseArea.clicked(null)

    FocusRing {
        shown: autoRouteRow.activeFocus
        controlRadius: Theme.menuItemRadius
        // Inside the row: the list clips at its edges.
        offset: -Theme.focusRingWidth
    }

    MouseArea {
        id: autoRouteMouseArea
        objectName: "autoRouteMouseArea"
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: autoRouteRow.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: {
            const page = autoRouteRow.page
            if (service.isConnected && !page.subscriptionMatchesConnected(
                        page.nodePickerSubscriptionUrl, page.nodePickerSubscriptionId)) {
                page.showMessage(Translations.t("different_subscription"),
                                 Translations.t("different_subscription_msg"))
                return
            }
            if (autoRouteRow.isActive) {
                page.closeNodePicker()
                return
            }
            const sub = subscribeHandler.getSubscription(page.nodePickerSubscriptionIndex)
            if (sub.has_remaining_traffic === false) {
                page.showNoRemainingTraffic()
                page.closeNodePicker()
                return
            }
            const tag = autoRouteRow.drawTag()
            if (!tag) {
                page.showNoAvailableRoute()
                page.closeNodePicker()
                return
            }
            if (service.isConnected)
                page.switchConnectedRoute(tag, true)
            else
                page.startNodePickerSelection(tag, true)
        }
    }
}
