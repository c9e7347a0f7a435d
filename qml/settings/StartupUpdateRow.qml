import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import appclient

// The App Updates row: a checkable row and a switch, both showing `value`. A click on either
// asks once for the other state through `toggleRequested`; neither keeps a state of its own, so
// both follow the owner of the preference.
Button {
    id: updateRow

    property bool value: false
    property int rowHeight: 64
    property color backgroundColor: "transparent"
    readonly property alias toggle: toggle
    readonly property bool eitherHovered: hovered || toggle.hovered
    readonly property bool eitherPressed: down || toggle.down

    signal toggleRequested(bool checked)

    width: parent ? parent.width : 0
    height: Math.max(rowHeight, implicitContentHeight + topPadding + bottomPadding)
    leftPadding: 12
    rightPadding: 12
    topPadding: 10
    bottomPadding: 10
    hoverEnabled: true
    checkable: true
    checked: value
    text: Translations.t("check_updates_startup")

    // A checkable control flips its own `checked` and so drops the binding: hand the new state
    // to the owner, then bind again.
    onToggled: {
        updateRow.toggleRequested(checked)
        checked = Qt.binding(function () { return updateRow.value })
    }

    // Keyboard focus draws the focus ring; Return or Enter flips the preference as Space does.
    FocusRing {
        shown: updateRow.visualFocus
        controlRadius: Theme.menuItemRadius - 4
        offset: -Theme.focusRingWidth
    }
    Keys.onReturnPressed: updateRow.toggleRequested(!updateRow.value)
    Keys.onEnterPressed: updateRow.toggleRequested(!updateRow.value)

    HoverHandler {
        cursorShape: Qt.PointingHandCursor
    }

    background: Rectangle {
        radius: Theme.menuItemRadius - 4
        color: updateRow.backgroundColor
    }

    contentItem: RowLayout {
        spacing: 12

        Rectangle {
            Layout.preferredWidth: 42
            Layout.preferredHeight: 42
            Layout.alignment: Qt.AlignVCenter
            radius: 12
            color: Theme.hoverBackgroundColor

            AppIcon {
                anchors.centerIn: parent
                width: 20
                height: 20
                source: "qrc:/icons/refresh-cw.svg"
                tint: Theme.iconColor
            }
        }

        Text {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            color: Theme.textColor
            font.pixelSize: Theme.bodyFontSize
            font.weight: Theme.bodyFontWeight
            text: updateRow.text
        }

        Switch {
            id: toggle
            objectName: "startupUpdateSwitch"
            Layout.alignment: Qt.AlignVCenter
            implicitWidth: 42
            implicitHeight: 24
            focusPolicy: Qt.NoFocus
            hoverEnabled: true
            padding: 0
            checked: updateRow.value

            onToggled: {
                updateRow.toggleRequested(checked)
                checked = Qt.binding(function () { return updateRow.value })
            }

            indicator: Rectangle {
                implicitWidth: 42
                implicitHeight: 24
                radius: 12
                color: toggle.checked ? Theme.accentColor : Theme.dividerColor
                border.width: 1
                border.color: updateRow.visualFocus ? Theme.accentStrongColor : color

                Rectangle {
                    objectName: "startupUpdateKnob"
                    x: toggle.checked ? parent.width - width - 3 : 3
                    y: 3
                    width: 18
                    height: 18
                    radius: 9
                    color: "white"

                    Behavior on x {
                        NumberAnimation { duration: 120 }
                    }
                }
            }
            contentItem: Item {}
        }
    }
}
