import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import appclient

// The route picker's strip of route-group tabs: it scrolls sideways (drag, wheel, keyboard focus)
// and shows a previous and a next button at its ends while the tabs do not fit.
Item {
    id: routeGroupTabsBar
    objectName: "routeGroupTabsBar"

    required property var page

    readonly property bool hasOverflow: routeGroupTabsRow.implicitWidth > width + 1
    readonly property int scrollButtonWidth: 44

    // Scrolls the strip so that the selected group's tab is in view (the start without one).
    function ensureSelectedVisible() {
        const flick = routeGroupTabsScroll
        const maxX = Math.max(0, flick.contentWidth - flick.width)
        for (let i = 0; i < routeGroupTabs.count; ++i) {
            const tab = routeGroupTabs.itemAt(i)
            if (!tab || tab.modelData.section !== page.nodePickerGroup)
                continue
            let nextX = flick.contentX
            if (tab.x < nextX) {
                nextX = tab.x
            } else if (tab.x + tab.width > nextX + flick.width) {
                nextX = tab.width > flick.width ? tab.x : tab.x + tab.width - flick.width
            }
            flick.contentX = Math.min(Math.max(nextX, 0), maxX)
            return
        }
        flick.contentX = 0
    }

    Layout.fillWidth: true
    Layout.preferredHeight: 44
    visible: routeGroupTabsBar.page.nodePickerGroups.length > 0

    // The previous and the next button; each is declared where it stands, so Tab meets them in
    // the order they are seen: previous, the tabs, next.
    component GroupScrollButton: Button {
        id: groupScrollButton

        required property bool forward
        required property bool overflow
        required property int buttonWidth
        required property Flickable strip

        objectName: forward ? "routeGroupsNext" : "routeGroupsPrevious"
        x: forward ? parent.width - width : 0
        anchors.verticalCenter: parent.verticalCenter
        width: groupScrollButton.buttonWidth
        height: 42
        padding: 0
        flat: true
        visible: groupScrollButton.overflow
        enabled: forward
                 ? groupScrollButton.strip.contentX
                   < groupScrollButton.strip.contentWidth - groupScrollButton.strip.width - 1
                 : groupScrollButton.strip.contentX > 1
        hoverEnabled: enabled
        focusPolicy: Qt.TabFocus

        HoverHandler {
            cursorShape: groupScrollButton.enabled ? Qt.PointingHandCursor
                                                   : Qt.ArrowCursor
        }
        FocusRing {
            shown: groupScrollButton.visualFocus
            controlRadius: Theme.menuItemRadius
            offset: -Theme.focusRingWidth
        }
        Keys.onReturnPressed: if (groupScrollButton.enabled) groupScrollButton.clicked()
        Keys.onEnterPressed: if (groupScrollButton.enabled) groupScrollButton.clicked()
        background: Rectangle {
            radius: Theme.menuItemRadius
            color: groupScrollButton.enabled
                   && (groupScrollButton.pressed || groupScrollButton.hovered
                       || groupScrollButton.visualFocus)
                   ? Theme.hoverBackgroundColor : "transparent"
        }
        contentItem: Item {
            AppIcon {
                anchors.centerIn: parent
                width: 16
                height: 16
                source: "qrc:/icons/chevron-right.svg"
                rotation: groupScrollButton.forward ? 0 : 180
                tint: groupScrollButton.enabled ? Theme.accentColor
                                                : Theme.iconDisabledColor
            }
        }
        onClicked: {
            const flick = groupScrollButton.strip
            flick.cancelFlick()
            const distance = Math.max(80, 0.75 * flick.width)
            const maxX = Math.max(0, flick.contentWidth - flick.width)
            const target = flick.contentX + (forward ? distance : -distance)
            flick.contentX = Math.min(Math.max(target, 0), maxX)
        }
    }

    GroupScrollButton {
        forward: false
        overflow: routeGroupTabsBar.hasOverflow
        buttonWidth: routeGroupTabsBar.scrollButtonWidth
        strip: routeGroupTabsScroll
    }

    Flickable {
        id: routeGroupTabsScroll
        objectName: "routeGroupTabs"
        anchors.fill: parent
        anchors.leftMargin: routeGroupTabsBar.hasOverflow
                            ? routeGroupTabsBar.scrollButtonWidth + 6 : 0
        anchors.rightMargin: routeGroupTabsBar.hasOverflow
                             ? routeGroupTabsBar.scrollButtonWidth + 6 : 0
        clip: true
        contentWidth: routeGroupTabsRow.implicitWidth
        contentHeight: height
        flickableDirection: Flickable.HorizontalFlick
        boundsBehavior: Flickable.DragOverBounds
        ScrollBar.horizontal: ScrollBar { policy: ScrollBar.AlwaysOff }
        onWidthChanged: Qt.callLater(routeGroupTabsBar.ensureSelectedVisible)

        WheelHandler {
            objectName: "routeGroupTabsWheel"
            target: null
            enabled: routeGroupTabsScroll.contentWidth > routeGroupTabsScroll.width
            onWheel: function (event) {
                const flick = routeGroupTabsScroll
                let delta = 0
                if (event.pixelDelta.x !== 0)
                    delta = event.pixelDelta.x
                else if (event.pixelDelta.y !== 0)
                    delta = event.pixelDelta.y
                else if (event.angleDelta.x !== 0)
                    delta = event.angleDelta.x / 2
                else if (event.angleDelta.y !== 0)
                    delta = event.angleDelta.y / 2
                const maxX = Math.max(0, flick.contentWidth - flick.width)
                flick.contentX = Math.min(Math.max(flick.contentX - delta, 0), maxX)
                event.accepted = true
            }
        }

        Row {
            id: routeGroupTabsRow
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            onImplicitWidthChanged: Qt.callLater(routeGroupTabsBar.ensureSelectedVisible)

            Repeater {
                id: routeGroupTabs
                model: routeGroupTabsBar.page.nodePickerGroups
                onCountChanged: Qt.callLater(routeGroupTabsBar.ensureSelectedVisible)

                delegate: Button {
                    id: routeGroupTab
                    objectName: "routeGroupTab-" + modelData.section

                    required property var modelData
                    readonly property bool selected:
                        modelData.section === routeGroupTabsBar.page.nodePickerGroup
                    readonly property bool accentedGroup: modelData.section !== "standard"
                    readonly property var presentation:
                        routeGroupTabsBar.page.routeGroupPresentation(modelData)

                    implicitWidth: routeGroupTabContent.implicitWidth + 32
                    height: 42
                    leftPadding: 16
                    rightPadding: 16
                    hoverEnabled: true

                    HoverHandler {
                        cursorShape: routeGroupTab.enabled ? Qt.PointingHandCursor
                                                           : Qt.ArrowCursor
                    }
                    FocusRing {
                        shown: routeGroupTab.visualFocus
                        controlRadius: Theme.menuItemRadius
                        // Inside the tab: the strip clips at its edges.
                        offset: -Theme.focusRingWidth
                    }
                    Keys.onReturnPressed: routeGroupTab.clicked()
                    Keys.onEnterPressed: routeGroupTab.clicked()
                    background: Rectangle {
                        radius: Theme.menuItemRadius
                        color: routeGroupTab.selected ? Theme.activeBackgroundColor
                             : routeGroupTab.down || routeGroupTab.hovered
                               ? Theme.hoverBackgroundColor : "transparent"
                    }
                    contentItem: RowLayout {
                        id: routeGroupTabContent
                        spacing: 8

                        AppIcon {
                            implicitWidth: 18
                            implicitHeight: 18
                            Layout.alignment: Qt.AlignVCenter
                            visible: !routeGroupTab.presentation.emoji
                            source: routeGroupTab.modelData.section === "vip"
                                    ? "qrc:/icons/crown.svg"
                                    : routeGroupTab.modelData.section === "group:res"
                                      ? "qrc:/icons/home.svg" : "qrc:/icons/globe.svg"
                            tint: Theme.presentationColor(
                                      routeGroupTab.presentation,
                                      routeGroupTab.accentedGroup ? Theme.accentColor
                                                                  : Theme.mutedTextColor)
                        }
                        EmojiIcon {
                            objectName: "routeGroupTabEmoji"
                            Layout.preferredWidth: 22
                            Layout.preferredHeight: 22
                            Layout.alignment: Qt.AlignVCenter
                            visible: !!routeGroupTab.presentation.emoji
                            text: routeGroupTab.presentation.emoji || ""
                            color: Theme.textColor
                            font.pixelSize: 18
                        }
                        Text {
                            objectName: "routeGroupTabLabel"
                            Layout.alignment: Qt.AlignVCenter
                            text: routeGroupTabsBar.page.routeGroupLabel(routeGroupTab.modelData)
                            textFormat: Text.PlainText
                            color: Theme.presentationColor(
                                       routeGroupTab.presentation,
                                       routeGroupTab.accentedGroup ? Theme.accentColor
                                                                   : Theme.textColor)
                            font.pixelSize: 15
                            font.weight: Theme.emphasisFontWeight
                            verticalAlignment: Text.AlignVCenter
                        }
                    }

                    onClicked: routeGroupTabsBar.page.nodePickerGroup = modelData.section
                    // Only keyboard focus scrolls: a press's focus arrives before the
                    // Flickable decides on a drag and must not move its origin.
                    onVisualFocusChanged: {
                        if (!visualFocus)
                            return
                        const flick = routeGroupTabsScroll
                        const maxX = Math.max(0, flick.contentWidth - flick.width)
                        const target = x - Math.max(0, flick.width - width) / 2
                        flick.contentX = Math.min(Math.max(target, 0), maxX)
                    }
                }
            }
        }
    }

    GroupScrollButton {
        forward: true
        overflow: routeGroupTabsBar.hasOverflow
        buttonWidth: routeGroupTabsBar.scrollButtonWidth
        strip: routeGroupTabsScroll
    }
}
