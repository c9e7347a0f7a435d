import QtQuick
import QtQuick.Layouts
import appclient

// The look shared by the route entry and its empty-state twin: a framed row of a 24-pixel icon
// slot, a label and a chevron, 208 by 56, centred under the hero panel. `namePrefix` names the
// parts ("nodeSelectorLabel", "emptyNodeSelectorArea").
Rectangle {
    id: frame

    property string namePrefix: "nodeSelector"
    property string label: ""
    // Whether a transition of the connection holds the entry back.
    property bool transitionActive: false
    default property alias iconSlot: iconSlot.data

    signal clicked()

    objectName: namePrefix + "Button"
    Layout.preferredWidth: 208
    Layout.preferredHeight: 56
    Layout.alignment: Qt.AlignHCenter
    Layout.topMargin: 12
    implicitWidth: 208
    implicitHeight: 56
    radius: Theme.menuItemRadius
    border.width: 1
    border.color: Theme.hairlineColor
    enabled: !transitionActive
    opacity: enabled ? 1.0 : 0.55
    color: frameArea.containsMouse ? Theme.activeBackgroundColor : Theme.hoverBackgroundColor

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 12

        Item {
            id: iconSlot
            implicitWidth: 24
            implicitHeight: 24
            Layout.alignment: Qt.AlignVCenter
        }

        Text {
            objectName: frame.namePrefix + "Label"
            text: frame.label
            textFormat: Text.PlainText
            color: Theme.textColor
            font.pixelSize: 16
            font.weight: Theme.emphasisFontWeight
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
        }

        AppIcon {
            implicitWidth: 18
            implicitHeight: 18
            Layout.alignment: Qt.AlignVCenter
            source: "qrc:/icons/chevron-right.svg"
            tint: Theme.mutedTextColor
        }
    }

    // Tab reaches the entry too (a click never focuses it); Return, Enter or Space opens it.
    activeFocusOnTab: enabled
    Keys.onReturnPressed: frame.clicked()
    Keys.onEnterPressed: frame.clicked()
    Keys.onSpacePressed: frame.clicked()

    FocusRing {
        shown: frame.activeFocus
        controlRadius: frame.radius
    }

    MouseArea {
        id: frameArea
        objectName: frame.namePrefix + "Area"
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: frame.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: frame.clicked()
    }
}
