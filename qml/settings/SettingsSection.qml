import QtQuick
import appclient

// One section of the settings page: a heading, an optional subtitle and a box that holds the
// section's rows.
Column {
    id: section

    property string title
    property string subtitle
    // App Updates has its heading alone, on one line.
    property bool wrapHeading: true
    default property alias rows: rowColumn.data
    readonly property alias box: box

    spacing: 12

    Column {
        width: section.width
        spacing: 4

        Text {
            width: parent.width
            textFormat: Text.PlainText
            wrapMode: section.wrapHeading ? Text.WordWrap : Text.NoWrap
            elide: section.wrapHeading ? Text.ElideNone : Text.ElideRight
            color: Theme.textColor
            font.pixelSize: Theme.emphasisFontSize
            font.weight: Theme.emphasisFontWeight
            text: section.title
        }

        Text {
            width: parent.width
            visible: section.subtitle !== ""
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            color: Theme.mutedTextColor
            font.pixelSize: Theme.metaFontSize
            text: section.subtitle
        }
    }

    Rectangle {
        id: box
        width: section.width
        height: rowColumn.implicitHeight + 16
        radius: Theme.menuItemRadius
        color: Theme.surfaceColor
        border.width: 1
        border.color: Theme.hairlineColor

        Column {
            id: rowColumn
            x: 8
            y: 8
            width: parent.width - 16
            spacing: 4
        }
    }
}
