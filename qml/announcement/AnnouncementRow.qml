import QtQuick
import appclient

// One row of the announcement card: the title on a hover highlight, a divider above every row but
// the first. The first row's top corners and the last row's bottom corners follow the card's
// radius: the highlight is a rounded rectangle that reaches past the row's clipped edges where no
// corner is wanted.
Item {
    id: announcementRow

    property bool first: false
    property bool last: false
    property real radius: 14
    property string titleText: ""
    property int fontSize: Theme.bodyFontSize
    readonly property bool highlighted: rowMouseArea.containsMouse || rowMouseArea.pressed

    signal clicked()

    objectName: "announcementRow"
    clip: true

    Rectangle {
        objectName: "announcementRowHighlight"
        y: announcementRow.first ? 0 : -announcementRow.radius
        width: announcementRow.width
        height: announcementRow.height + (announcementRow.first ? 0 : announcementRow.radius)
                + (announcementRow.last ? 0 : announcementRow.radius)
        radius: announcementRow.radius
        color: announcementRow.highlighted ? Theme.hoverBackgroundColor : "transparent"
    }

    Rectangle {
        objectName: "announcementRowDivider"
        width: announcementRow.width
        height: 1
        visible: !announcementRow.first
        color: Theme.dividerColor
    }

    Text {
        objectName: "announcementRowTitle"
        anchors.left: announcementRow.left
        anchors.right: announcementRow.right
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.verticalCenter: announcementRow.verticalCenter
        text: announcementRow.titleText
        textFormat: Text.PlainText
        elide: Text.ElideRight
        maximumLineCount: 1
        color: Theme.textColor
        font.pixelSize: announcementRow.fontSize
    }

    // Tab reaches the row (a click never focuses it); Return, Enter or Space opens it as a click
    // does. The ring lies inside: the row clips.
    activeFocusOnTab: true
    Keys.onReturnPressed: announcementRow.clicked()
    Keys.onEnterPressed: announcementRow.clicked()
    Keys.onSpacePressed: announcementRow.clicked()

    FocusRing {
        shown: announcementRow.activeFocus
        controlRadius: announcementRow.first || announcementRow.last ? announcementRow.radius : 0
        offset: -Theme.focusRingWidth
    }

    MouseArea {
        id: rowMouseArea
        anchors.fill: announcementRow
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: announcementRow.clicked()
    }
}
