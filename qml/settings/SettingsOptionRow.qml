import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import appclient

// One choice of a settings section: a leading tile (the language's badge or the option's icon),
// the title with an optional description, and a check mark on the selected row. The page decides
// what is selected and what a click does.
Button {
    id: row

    // A Language row: a small badge tile and no description.
    property bool languageRow: false
    property bool selected: false
    property string badge
    property url iconSource
    property string title
    property string description
    // A wrapped description makes its row grow with it.
    property bool wrapDescription: false
    property int rowHeight: 64
    property color backgroundColor: "transparent"

    readonly property color onAccentColor: Theme.darkMode ? "#0b1322" : "white"

    width: parent ? parent.width : 0
    height: wrapDescription ? Math.max(rowHeight, implicitContentHeight + topPadding + bottomPadding)
                            : rowHeight
    leftPadding: 12
    rightPadding: 12
    topPadding: 10
    bottomPadding: 10
    hoverEnabled: true
    text: title

    // Keyboard focus draws the focus ring, and Return or Enter presses it as Space does.
    FocusRing {
        shown: row.visualFocus
        controlRadius: Theme.menuItemRadius - 4
        // Inside the control: its card clips at the sides.
        offset: -Theme.focusRingWidth
    }
    Keys.onReturnPressed: if (row.enabled) row.clicked()
    Keys.onEnterPressed: if (row.enabled) row.clicked()

    HoverHandler {
        cursorShape: Qt.PointingHandCursor
    }

    background: Rectangle {
        radius: Theme.menuItemRadius - 4
        color: row.backgroundColor
    }

    contentItem: RowLayout {
        spacing: 12

        Rectangle {
            objectName: "optionTile"
            Layout.preferredWidth: 42
            Layout.preferredHeight: row.languageRow ? 30 : 42
            Layout.alignment: Qt.AlignVCenter
            radius: row.languageRow ? 9 : 12
            color: row.selected ? Theme.accentColor : Theme.hoverBackgroundColor

            Text {
                anchors.centerIn: parent
                visible: row.languageRow
                textFormat: Text.PlainText
                color: row.selected ? row.onAccentColor : Theme.textColor
                font.pixelSize: Theme.captionFontSize
                font.weight: Theme.emphasisFontWeight
                text: row.badge
            }

            AppIcon {
                anchors.centerIn: parent
                visible: !row.languageRow
                width: 20
                height: 20
                source: row.iconSource
                tint: row.selected ? row.onAccentColor : Theme.iconColor
            }
        }

        Column {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 2

            Text {
                objectName: "optionTitle"
                width: parent.width
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: row.selected ? Theme.accentColor : Theme.textColor
                font.pixelSize: Theme.bodyFontSize
                font.weight: row.selected ? Theme.emphasisFontWeight : Theme.bodyFontWeight
                text: row.title
            }

            Text {
                objectName: "optionDescription"
                width: parent.width
                visible: !row.languageRow
                textFormat: Text.PlainText
                wrapMode: row.wrapDescription ? Text.WordWrap : Text.NoWrap
                elide: row.wrapDescription ? Text.ElideNone : Text.ElideRight
                color: Theme.mutedTextColor
                font.pixelSize: Theme.metaFontSize
                text: row.description
            }
        }

        AppIcon {
            objectName: "optionCheck"
            Layout.preferredWidth: 18
            Layout.preferredHeight: 18
            Layout.alignment: Qt.AlignVCenter
            visible: row.selected
            source: "qrc:/icons/check.svg"
            tint: Theme.accentColor
        }
    }
}
