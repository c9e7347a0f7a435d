import QtQuick
import appclient

// A payment method in the checkout drawer: its built-in logo or glyph, its title and, when
// selected, a check mark. A click reports itself even on the row already selected; so do Return,
// Enter and Space once Tab has reached the row (a click never focuses it).
Item {
    id: methodRow

    property var method: ({})
    property string title
    property string glyph
    property string logo
    property bool selected: false
    property int radius: Theme.menuItemRadius
    property int bodySize: Theme.bodyFontSize
    property color fill: "transparent"
    readonly property bool hovered: rowMouse.containsMouse
    readonly property bool pressed: rowMouse.pressed

    signal clicked()

    activeFocusOnTab: true
    Keys.onReturnPressed: methodRow.clicked()
    Keys.onEnterPressed: methodRow.clicked()
    Keys.onSpacePressed: methodRow.clicked()

    FocusRing {
        shown: methodRow.activeFocus
        controlRadius: methodRow.radius
        // Inside the row: the details clip at their edges.
        offset: -Theme.focusRingWidth
    }

    Rectangle {
        anchors.fill: parent
        radius: methodRow.radius
        color: methodRow.fill
    }

    Row {
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 16
        spacing: 14

        Item {
            width: 36
            height: 36
            anchors.verticalCenter: parent.verticalCenter

            Image {
                id: logoImage
                objectName: "paymentLogo"
                anchors.fill: parent
                anchors.margins: 2
                fillMode: Image.PreserveAspectFit
                asynchronous: true
                cache: true
                source: methodRow.logo
                visible: methodRow.logo !== "" && status === Image.Ready
            }
            Text {
                objectName: "paymentGlyph"
                anchors.centerIn: parent
                visible: !logoImage.visible
                textFormat: Text.PlainText
                font.pixelSize: 18
                font.weight: Theme.emphasisFontWeight
                color: methodRow.selected ? Theme.accentColor : Theme.mutedTextColor
                text: methodRow.glyph
            }
        }

        Text {
            objectName: "paymentTitle"
            width: parent.width - 36 - 14 - (checkIcon.visible ? 18 + 14 : 0)
            anchors.verticalCenter: parent.verticalCenter
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.pixelSize: methodRow.bodySize
            font.weight: methodRow.selected ? Theme.emphasisFontWeight : Theme.bodyFontWeight
            color: methodRow.selected ? Theme.accentColor : Theme.textColor
            text: methodRow.title
        }

        AppIcon {
            id: checkIcon
            visible: methodRow.selected
            width: 18
            height: 18
            anchors.verticalCenter: parent.verticalCenter
            source: "qrc:/icons/check.svg"
            tint: Theme.accentColor
        }
    }

    MouseArea {
        id: rowMouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: methodRow.clicked()
    }
}
