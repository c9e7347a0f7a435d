import QtQuick
import appclient
import QtQuick.Controls
import QtQuick.Layouts

// The full-window choice between the tray and exiting, offered on close while the stored
// behaviour is "ask". It closes through its own buttons or Escape (as its close button); the
// choice itself is the owner's. It holds the keyboard while open, on the marked choice: Space
// marks the focused choice or ticks the box, Return anywhere but on the close button applies.
Popup {
    id: closeChoiceOverlay
    objectName: "closeChoiceOverlay"

    // The choice marked ("tray" or "exit"); the owner keeps it.
    property string selectedBehavior: "tray"
    property alias rememberChoice: rememberCloseChoice.checked

    signal behaviorSelected(string behavior)
    signal dismissRequested()
    signal applyRequested()

    component ChoiceOption: RadioButton {
        id: option
        // selectedBehavior decides the check mark; a click must not toggle it and so break
        // that binding.
        checkable: false
        Layout.fillWidth: true
        Layout.preferredHeight: 44
        hoverEnabled: true
        indicator: Item {}
        background: Rectangle {
            radius: Theme.menuItemRadius
            color: (option.down || option.hovered) ? Theme.hoverBackgroundColor
                                                   : "transparent"
            Behavior on color { ColorAnimation { duration: 120 } }
        }
        FocusRing {
            shown: option.visualFocus
            controlRadius: Theme.menuItemRadius
        }
        contentItem: Item {
            Row {
                x: 12
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 12
                spacing: 10

                Rectangle {
                    width: 20
                    height: 20
                    radius: 10
                    color: Theme.contentBackgroundColor
                    border.width: 2
                    border.color: option.checked ? Theme.accentColor : Theme.dividerColor

                    Rectangle {
                        anchors.centerIn: parent
                        width: 10
                        height: 10
                        radius: 5
                        visible: option.checked
                        color: Theme.accentColor
                    }
                }

                Text {
                    width: parent.width - 30
                    anchors.verticalCenter: parent.verticalCenter
                    textFormat: Text.PlainText
                    text: option.text
                    font.pixelSize: Theme.bodyFontSize
                    font.weight: option.checked ? Theme.emphasisFontWeight
                                                : Theme.bodyFontWeight
                    color: option.checked ? Theme.accentColor : Theme.textColor
                    elide: Text.ElideRight
                }
            }
        }
    }

    parent: Overlay.overlay
    x: 0
    y: 0
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    modal: true
    focus: true
    padding: 0
    z: 100000
    closePolicy: Popup.CloseOnEscape

    background: Rectangle { color: Theme.appBackgroundColor }

    contentItem: Item {
        Keys.onReturnPressed: closeChoiceOverlay.applyRequested()
        Keys.onEnterPressed: closeChoiceOverlay.applyRequested()

        FocusTrap {
            popup: closeChoiceOverlay
            initialFocus: closeChoiceOverlay.selectedBehavior === "exit" ? exitAppOption
                                                                         : minimizeToTrayOption
        }

        MouseArea {
            anchors.fill: parent
            enabled: closeChoiceOverlay.visible
            acceptedButtons: Qt.AllButtons
            hoverEnabled: true
            preventStealing: true
        }

        Rectangle {
            objectName: "closeChoiceCard"
            anchors.centerIn: parent
            width: Math.min(closeChoiceOverlay.width - 36, 344)
            height: closeChoiceColumn.implicitHeight + 36
            radius: Theme.menuItemRadius
            color: Theme.elevatedSurfaceColor
            border.width: 1
            border.color: Theme.hairlineColor

            ColumnLayout {
                id: closeChoiceColumn
                anchors.fill: parent
                anchors.margins: 18
                spacing: 14

                Item {
                    Layout.fillWidth: true
                    Layout.preferredHeight: Math.max(36, closeChoiceTitle.implicitHeight)

                    Text {
                        id: closeChoiceTitle
                        anchors.centerIn: parent
                        width: parent.width - 80
                        textFormat: Text.PlainText
                        text: Translations.t("close_behavior")
                        color: Theme.textColor
                        font.pixelSize: Theme.emphasisFontSize
                        font.weight: Theme.emphasisFontWeight
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.WordWrap
                    }

                    DialogCloseButton {
                        objectName: "closeChoiceDismissButton"
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        width: 36
                        height: 36
                        iconSize: 18
                        onClicked: closeChoiceOverlay.dismissRequested()
                    }
                }

                ChoiceOption {
                    id: minimizeToTrayOption
                    objectName: "minimizeToTrayOption"
                    checked: closeChoiceOverlay.selectedBehavior === "tray"
                    onClicked: closeChoiceOverlay.behaviorSelected("tray")
                    text: Translations.t("minimize_to_tray")
                }

                ChoiceOption {
                    id: exitAppOption
                    objectName: "exitAppOption"
                    checked: closeChoiceOverlay.selectedBehavior === "exit"
                    onClicked: closeChoiceOverlay.behaviorSelected("exit")
                    text: Translations.t("exit_application")
                }

                CheckBox {
                    id: rememberCloseChoice
                    objectName: "rememberCloseChoice"
                    Layout.fillWidth: true
                    Layout.topMargin: 2
                    text: Translations.t("remember_close_choice")
                    checked: false
                    FocusRing {
                        shown: rememberCloseChoice.visualFocus
                        controlRadius: Theme.menuItemRadius
                    }
                    indicator: Rectangle {
                        x: 18
                        anchors.verticalCenter: parent.verticalCenter
                        implicitWidth: 20
                        implicitHeight: 20
                        radius: 5
                        color: rememberCloseChoice.checked ? Theme.accentColor
                                                           : Theme.contentBackgroundColor
                        border.width: 1
                        border.color: rememberCloseChoice.checked ? Theme.accentColor
                                                                  : Theme.dividerColor
                        AppIcon {
                            anchors.centerIn: parent
                            width: 14
                            height: 14
                            visible: rememberCloseChoice.checked
                            source: "qrc:/icons/check.svg"
                            tint: Theme.darkMode ? "#0b1322" : "white"
                        }
                    }
                    contentItem: Text {
                        leftPadding: rememberCloseChoice.indicator.implicitWidth + 22
                        textFormat: Text.PlainText
                        text: rememberCloseChoice.text
                        color: Theme.mutedTextColor
                        font.pixelSize: Theme.bodyFontSize
                        verticalAlignment: Text.AlignVCenter
                        wrapMode: Text.WordWrap
                    }
                }

                DialogOkButton {
                    objectName: "closeChoiceOkButton"
                    Layout.fillWidth: true
                    onClicked: closeChoiceOverlay.applyRequested()
                }
            }
        }
    }
}
