import QtQuick
import QtQuick.Layouts
import appclient

// One route of the route picker's list: flag (or globe), name, and a check while the live
// connection uses it; a route the plan does not include is dimmed and shows a lock.
Rectangle {
    id: nodePickerRow

    required property var modelData
    required property var page

    readonly property bool pickerSubscriptionActive: service.isConnected
            && nodePickerRow.page.subscriptionMatchesConnected(
                nodePickerRow.page.nodePickerSubscriptionUrl,
                nodePickerRow.page.nodePickerSubscriptionId)
    readonly property string activeCluster: pickerSubscriptionActive
            ? (subscribeHandler.routeGroupForTag(service.selectedProxy).clusterKey || "")
            : ""
    readonly property string nodeFlagIcon:
        subscribeHandler.clusterFlagIconPath(modelData.name)
    readonly property bool hasNodeFlag: nodeFlagIcon !== ""
    readonly property bool routeEnabled: modelData.enabled !== false
    readonly property bool isActiveNode: pickerSubscriptionActive
            && !service.autoRoute && activeCluster === modelData.name

    objectName: "nodePickerRow-" + modelData.name
    width: ListView.view ? ListView.view.width : 0
    height: Theme.menuItemHeight
    radius: Theme.menuItemRadius
    enabled: !nodePickerRow.page.connectionTransitionInProgress
    opacity: enabled ? 1.0 : 0.55
    color: isActiveNode ? Theme.activeBackgroundColor
         : nodePickerMouseArea.containsMouse ? Theme.hoverBackgroundColor
                                             : "transparent"

    RowLayout {
        objectName: "nodePickerRowContent"
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        spacing: 14
        opacity: nodePickerRow.routeEnabled ? 1.0 : 0.46

        Item {
            implicitWidth: 22
            implicitHeight: 22
            Layout.alignment: Qt.AlignVCenter

            AppIcon {
                objectName: "nodePickerGlobe"
                anchors.fill: parent
                visible: !nodePickerRow.hasNodeFlag
                source: "qrc:/icons/globe.svg"
                tint: !nodePickerRow.routeEnabled ? Theme.iconDisabledColor
                    : nodePickerRow.isActiveNode ? Theme.accentColor
                                                 : Theme.iconColor
            }
            Image {
                id: nodePickerFlagImage
                objectName: "nodePickerFlagImage"
                anchors.centerIn: parent
                width: 22
                height: 16
                visible: nodePickerRow.hasNodeFlag
                source: nodePickerRow.nodeFlagIcon
                fillMode: Image.PreserveAspectFit
                sourceSize.width: 88
                sourceSize.height: 66
                smooth: true
            }
            Rectangle {
                anchors.fill: nodePickerFlagImage
                visible: nodePickerFlagImage.visible
                color: "transparent"
                border.width: 1
                border.color: Theme.hairlineColor
            }
        }
        Text {
            objectName: "nodePickerName"
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            text: subscribeHandler.clusterDisplayName(nodePickerRow.modelData.name,
                                                      Translations.currentLanguage)
                  || Translations.t("node")
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.pixelSize: 15
            font.weight: nodePickerRow.isActiveNode ? Theme.emphasisFontWeight
                                                    : Theme.bodyFontWeight
            color: !nodePickerRow.routeEnabled ? Theme.subtleTextColor
                 : nodePickerRow.isActiveNode ? Theme.accentColor : Theme.textColor
            verticalAlignment: Text.AlignVCenter
        }
        AppIcon {
            objectName: "nodePickerCheck"
            implicitWidth: 18
            implicitHeight: 18
            Layout.alignment: Qt.AlignVCenter
            visible: nodePickerRow.isActiveNode
            source: "qrc:/icons/check.svg"
            tint: Theme.accentColor
        }
        AppIcon {
            objectName: "nodePickerTrailing"
            implicitWidth: 16
            implicitHeight: 16
            Layout.alignment: Qt.AlignVCenter
            visible: !nodePickerRow.isActiveNode
            source: nodePickerRow.routeEnabled ? "qrc:/icons/chevron-right.svg"
                                               : "qrc:/icons/lock.svg"
            tint: nodePickerRow.routeEnabled ? Theme.mutedTextColor
                                             : Theme.iconDisabledColor
        }
    }

    // Tab reaches the row too (a click never focuses it); Return, Enter or Space chooses it.
    activeFocusOnTab: true
    Keys.onReturnPressed: nodePickerMouseArea.clicked(null)
    Keys.onEnterPressed: nodePickerMouseArea.clicked(null)
    Keys.onSpacePressed: nodePickerMouseArea.clicked(null)

    FocusRing {
        shown: nodePickerRow.activeFocus
        controlRadius: Theme.menuItemRadius
        // Inside the row: the list clips at its edges.
        offset: -Theme.focusRingWidth
    }

    MouseArea {
        id: nodePickerMouseArea
        objectName: "nodePickerMouseArea"
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: nodePickerRow.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: {
            const page = nodePickerRow.page
            if (!nodePickerRow.routeEnabled) {
                page.showVipUpgradePrompt()
                return
            }
            if (service.isConnected && !page.subscriptionMatchesConnected(
                        page.nodePickerSubscriptionUrl, page.nodePickerSubscriptionId)) {
                page.showMessage(Translations.t("different_subscription"),
                                 Translations.t("different_subscription_msg"))
                return
            }
            if (nodePickerRow.isActiveNode) {
                page.closeNodePicker()
                return
            }
            const sub = subscribeHandler.getSubscription(page.nodePickerSubscriptionIndex)
            if (sub.has_remaining_traffic === false) {
                page.showNoRemainingTraffic()
                page.closeNodePicker()
                return
            }
            const name = nodePickerRow.modelData.name
            const tag = page.nodePickerUsesLiveProxySnapshot()
                    ? subscribeHandler.randomAvailableTagForCluster(
                          page.nodePickerSubscriptionIndex, name, service.proxyTags)
                    : subscribeHandler.randomTagForCluster(
                          page.nodePickerSubscriptionIndex, name)
            if (!tag) {
                page.showNoAvailableRoute()
                page.closeNodePicker()
                return
            }
            if (service.isConnected)
                page.switchConnectedRoute(tag, false)
            else
                page.startNodePickerSelection(tag, false)
        }
    }
}
