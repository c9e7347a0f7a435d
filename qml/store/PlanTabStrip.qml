import QtQuick
import QtQuick.Controls
import appclient
import "storeModel.js" as StoreModel

// The strip of catalogue-group tabs. While the tabs overflow, a wheel over the strip moves the
// tabs (never the page); while they fit, the wheel passes on to the page.
Flickable {
    id: planTabsScroll

    property var groups: []
    property string selectedGroupId: ""
    property bool tabsEnabled: true
    property int rowRadius: Theme.menuItemRadius
    property int bodySize: Theme.bodyFontSize
    readonly property bool overflowing: contentWidth > width
    readonly property alias wheelHandler: wheelHandler

    signal groupClicked(string groupId)

    // One wheel step: the pixel delta wins over the angle delta, x over y.
    function scrollByWheel(pixelX, pixelY, angleX, angleY) {
        const delta = StoreModel.wheelDelta(pixelX, pixelY, angleX, angleY)
        contentX = StoreModel.wheelContentX(contentX, contentWidth, width, delta)
    }

    objectName: "storePlanTabs"
    implicitHeight: 52
    clip: true
    contentWidth: planTabsRow.implicitWidth
    contentHeight: height
    flickableDirection: Flickable.HorizontalFlick
    boundsBehavior: Flickable.DragOverBounds
    ScrollBar.horizontal: ScrollBar { policy: ScrollBar.AlwaysOff }

    // A wheel handler takes only the events of its orientation: this one every event with a
    // vertical part, the other the purely horizontal ones, so each event moves the tabs once.
    WheelHandler {
        id: wheelHandler
        enabled: planTabsScroll.overflowing
        onWheel: function (event) {
            planTabsScroll.scrollByWheel(event.pixelDelta.x, event.pixelDelta.y,
                                         event.angleDelta.x, event.angleDelta.y)
            event.accepted = true
        }
    }
    WheelHandler {
        id: horizontalWheelHandler
        orientation: Qt.Horizontal
        enabled: planTabsScroll.overflowing
        onWheel: function (event) {
            if (event.angleDelta.y === 0 && event.pixelDelta.y === 0)
                planTabsScroll.scrollByWheel(event.pixelDelta.x, 0, event.angleDelta.x, 0)
            event.accepted = true
        }
    }

    Row {
        id: planTabsRow
        objectName: "planTabsRow"
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8

        Repeater {
            model: planTabsScroll.groups
            delegate: Button {
                id: catalogTab
                required property var modelData
                readonly property bool selected: String(catalogTab.modelData.id) === planTabsScroll.selectedGroupId

                objectName: "storePlanTab-" + catalogTab.modelData.id
                height: 42
                implicitWidth: catalogTabContent.implicitWidth + 32
                leftPadding: 16
                rightPadding: 16
                hoverEnabled: true
                enabled: planTabsScroll.tabsEnabled
                text: catalogTab.modelData.label

                background: Rectangle {
                    radius: planTabsScroll.rowRadius
                    color: catalogTab.selected ? Theme.activeBackgroundColor
                         : (catalogTab.enabled && (catalogTab.hovered || catalogTab.pressed))
                           ? Theme.hoverBackgroundColor : "transparent"
                }
                contentItem: Item {
                    implicitWidth: catalogTabContent.implicitWidth
                    implicitHeight: catalogTabContent.implicitHeight

                    Row {
                        id: catalogTabContent
                        anchors.centerIn: parent
                        spacing: 8

                        EmojiIcon {
                            visible: String(catalogTab.modelData.emoji || "") !== ""
                            width: 22
                            height: 22
                            anchors.verticalCenter: parent.verticalCenter
                            text: String(catalogTab.modelData.emoji || "")
                            font.pixelSize: 18
                            color: Theme.textColor
                        }
                        Text {
                            objectName: "storePlanTabLabel"
                            anchors.verticalCenter: parent.verticalCenter
                            textFormat: Text.PlainText
                            font.pixelSize: planTabsScroll.bodySize
                            font.weight: Theme.emphasisFontWeight
                            color: Theme.presentationColor(catalogTab.modelData,
                                                           catalogTab.selected ? Theme.accentColor
                                                                               : Theme.textColor)
                            text: catalogTab.text
                        }
                    }
                }
                HoverHandler {
                    cursorShape: catalogTab.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                }
                // Keyboard focus draws the focus ring (inside the tab: the strip clips) and
                // brings the tab into view; Return or Enter presses it as Space does.
                FocusRing {
                    shown: catalogTab.visualFocus
                    controlRadius: planTabsScroll.rowRadius
                    offset: -Theme.focusRingWidth
                }
                Keys.onReturnPressed: if (catalogTab.enabled) catalogTab.clicked()
                Keys.onEnterPressed: if (catalogTab.enabled) catalogTab.clicked()
                onVisualFocusChanged: {
                    if (!visualFocus)
                        return
                    if (x < planTabsScroll.contentX)
                        planTabsScroll.contentX = x
                    else if (x + width > planTabsScroll.contentX + planTabsScroll.width)
                        planTabsScroll.contentX = Math.min(x + width - planTabsScroll.width,
                                                           planTabsScroll.contentWidth
                                                           - planTabsScroll.width)
                }
                onClicked: planTabsScroll.groupClicked(String(catalogTab.modelData.id))
            }
        }
    }
}
