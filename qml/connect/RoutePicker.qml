import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import appclient

// The route picker: a page over the whole connect page with a back button and title, the
// automatic route, the route-group tabs and the routes of the selected group. It slides in while
// the page's `nodePickerOpen` is true and swallows input while a live route switch runs.
Item {
    id: nodePickerPage
    objectName: "nodePickerPage"

    required property var page

    // Back to the top of the list, with the selected group's tab in view.
    function resetView() {
        nodePickerList.positionViewAtBeginning()
        routeGroupTabsBar.ensureSelectedVisible()
    }

    function ensureGroupVisible() {
        routeGroupTabsBar.ensureSelectedVisible()
    }
    y: 0
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    z: 30
    opacity: nodePickerPage.page.nodePickerOpen ? 1.0 : 0.0
    x: nodePickerPage.page.nodePickerOpen ? 0 : width * 0.08
    visible: nodePickerPage.page.nodePickerOpen || opacity > 0.0
    enabled: nodePickerPage.page.nodePickerOpen

    // The picker holds the keyboard while open, however it was opened: nothing of the connect
    // page beneath it can be reached by Tab, and Escape closes it as its back button does.
    FocusTrap {
        active: nodePickerPage.page.nodePickerOpen
        onEscapePressed: nodePickerPage.page.closeNodePicker()
    }

    Behavior on opacity {
        NumberAnimation { duration: 180; easing.type: Easing.OutCubic }
    }
    Behavior on x {
        NumberAnimation { duration: 220; easing.type: Easing.OutCubic }
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.contentBackgroundColor

        // The page is opaque to input as well: nothing of the connect page beneath may be
        // clicked, hovered or scrolled through its empty parts.
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
            hoverEnabled: true
            onWheel: function (wheel) { wheel.accepted = true }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.topMargin: 24
        anchors.bottomMargin: 24
        spacing: 16

        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 4
            spacing: 12

            Button {
                id: nodePickerBackButton
                objectName: "nodePickerBackButton"
                implicitWidth: 46
                implicitHeight: 46
                flat: true
                padding: 0
                hoverEnabled: true
                background: Rectangle {
                    radius: Theme.menuItemRadius
                    color: nodePickerBackButton.pressed || nodePickerBackButton.hovered
                           ? Theme.hoverBackgroundColor : "transparent"
                }
                contentItem: Item {
                    AppIcon {
                        anchors.centerIn: parent
                        width: 22
                        height: 22
                        source: "qrc:/icons/arrow-left.svg"
                        tint: Theme.iconColor
                    }
                }
                HoverHandler {
                    cursorShape: Qt.PointingHandCursor
                }
                FocusRing {
                    shown: nodePickerBackButton.visualFocus
                    controlRadius: Theme.menuItemRadius
                }
                Keys.onReturnPressed: nodePickerPage.page.closeNodePicker()
                Keys.onEnterPressed: nodePickerPage.page.closeNodePicker()
                onClicked: nodePickerPage.page.closeNodePicker()
            }

            Text {
                objectName: "nodePickerTitle"
                Layout.fillWidth: true
                text: Translations.t("choose_country")
                textFormat: Text.PlainText
                color: Theme.textColor
                font.pixelSize: 28
                font.weight: Theme.emphasisFontWeight
                elide: Text.ElideRight
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: Theme.dividerColor
        }

        AutoRouteRow {
            page: nodePickerPage.page
        }

        RouteGroupTabs {
            id: routeGroupTabsBar
            page: nodePickerPage.page
        }

        ListView {
            id: nodePickerList
            objectName: "routeCountryList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 4
            model: nodePickerPage.page.nodePickerVisibleNodes
            boundsBehavior: Flickable.DragOverBounds

            delegate: RouteRow {
                page: nodePickerPage.page
            }
        }
    }

    // Swallows every press on the picker while a live route switch waits for the core, so a
    // second choice cannot start a second request inside the first.
    MouseArea {
        objectName: "routeSwitchInputShield"
        anchors.fill: parent
        z: 100
        visible: nodePickerPage.page.routeSwitchInProgress
        enabled: nodePickerPage.page.routeSwitchInProgress
        acceptedButtons: Qt.AllButtons
        preventStealing: true
    }
}
