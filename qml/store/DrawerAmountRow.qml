import QtQuick
import appclient

// One line of the drawer's breakdown: a muted label at the left, an amount at the right and,
// while `busy`, a small busy indicator before it.
Item {
    id: amountRow

    property string label
    property string value
    property string valueName
    property int labelSize: Theme.metaFontSize
    property int valueSize: labelSize
    property int valueWeight: Theme.bodyFontWeight
    property color valueColor: Theme.textColor
    property bool busy: false

    implicitHeight: Math.max(labelText.implicitHeight, valueText.implicitHeight)

    Text {
        id: labelText
        anchors.left: parent.left
        anchors.right: valueRow.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        textFormat: Text.PlainText
        elide: Text.ElideRight
        color: Theme.mutedTextColor
        font.pixelSize: amountRow.labelSize
        text: amountRow.label
    }

    Row {
        id: valueRow
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        spacing: 6

        AppBusyIndicator {
            anchors.verticalCenter: parent.verticalCenter
            width: 18
            height: 18
            padding: 0
            visible: amountRow.busy
            running: amountRow.busy && amountBusySeen.seen

            OnScreen { id: amountBusySeen }
        }
        Text {
            id: valueText
            objectName: amountRow.valueName
            anchors.verticalCenter: parent.verticalCenter
            textFormat: Text.PlainText
            color: amountRow.valueColor
            font.pixelSize: amountRow.valueSize
            font.weight: amountRow.valueWeight
            text: amountRow.value
        }
    }
}
