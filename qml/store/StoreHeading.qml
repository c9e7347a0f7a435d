import QtQuick
import QtQuick.Layouts
import appclient

// A heading of the store's column, 4 in from the left.
Text {
    Layout.fillWidth: true
    Layout.leftMargin: 4
    textFormat: Text.PlainText
    color: Theme.textColor
    font.pixelSize: Theme.emphasisFontSize
    font.weight: Theme.emphasisFontWeight
}
