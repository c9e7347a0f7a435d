import QtQuick
import appclient
import QtQuick.Layouts

// The label directly above a sign-in input.
Text {
    Layout.fillWidth: true
    color: Theme.authTextColor
    font.pixelSize: 13
    font.weight: Theme.bodyFontWeight
    horizontalAlignment: Text.AlignLeft
    textFormat: Text.PlainText
}
