import QtQuick
import QtQuick.Layouts
import appclient

// The free-plan claim entry of the empty state: a framed row that reads "processing" with a
// busy indicator while a claim runs.
Rectangle {
    id: freeTimeButton
    objectName: "freeTimeButton"

    required property var page

    readonly property bool hovered: freeTimeButtonHover.hovered
    readonly property bool down: freeTimeButtonTap.pressed

    Layout.fillWidth: true
    Layout.preferredHeight: 56
    radius: Theme.menuItemRadius
    border.width: 1
    border.color: Theme.hairlineColor
    enabled: freeTimeButton.page.active && !freeTimeButton.page.claimFreeInProgress
             && !freeTimeButton.page.connectionTransitionInProgress
    opacity: enabled ? 1.0 : 0.68
    color: down || hovered ? Theme.activeBackgroundColor : Theme.hoverBackgroundColor

    Behavior on color { ColorAnimation { duration: 120 } }
    Behavior on opacity { NumberAnimation { duration: 120 } }

    // Tab reaches the entry too (a click never focuses it); Return, Enter or Space claims.
    activeFocusOnTab: enabled
    Keys.onReturnPressed: freeTimeButton.page.claimFreePlan()
    Keys.onEnterPressed: freeTimeButton.page.claimFreePlan()
    Keys.onSpacePressed: freeTimeButton.page.claimFreePlan()

    FocusRing {
        shown: freeTimeButton.activeFocus
        controlRadius: freeTimeButton.radius
        // Inside the entry: it is as wide as its clipped list.
        offset: -Theme.focusRingWidth
    }

    HoverHandler {
        id: freeTimeButtonHover
        cursorShape: freeTimeButton.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
    }
    TapHandler {
        id: freeTimeButtonTap
        gesturePolicy: TapHandler.ReleaseWithinBounds
        onTapped: freeTimeButton.page.claimFreePlan()
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        spacing: 12

        AppIcon {
            Layout.alignment: Qt.AlignVCenter
            Layout.preferredWidth: 26
            Layout.preferredHeight: 26
            source: "qrc:/icons/reward.svg"
            tint: Theme.accentColor
        }
        Text {
            objectName: "freeTimeButtonText"
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            maximumLineCount: 2
            elide: Text.ElideRight
            color: Theme.textColor
            font.pixelSize: Theme.bodyFontSize
            font.weight: Theme.emphasisFontWeight
            text: freeTimeButton.page.claimFreeInProgress ? Translations.t("processing")
                                                        : Translations.t("get_free_time")
        }
        AppIcon {
            Layout.alignment: Qt.AlignVCenter
            Layout.preferredWidth: 18
            Layout.preferredHeight: 18
            visible: !freeTimeButton.page.claimFreeInProgress
            source: "qrc:/icons/chevron-right.svg"
            tint: Theme.mutedTextColor
        }
        AppBusyIndicator {
            Layout.alignment: Qt.AlignVCenter
            Layout.preferredWidth: 18
            Layout.preferredHeight: 18
            // The style's padding of 6 would leave its dots no room: nothing at all was drawn.
            padding: 0
            visible: freeTimeButton.page.claimFreeInProgress
            running: freeTimeButton.page.claimFreeInProgress && claimBusySeen.seen

            OnScreen { id: claimBusySeen }
        }
    }
}
