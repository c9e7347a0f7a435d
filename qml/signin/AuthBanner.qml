import QtQuick
import appclient
import QtQuick.Layouts

// The error banner (also the look of the success banner and the mismatch note). It takes no room
// while its text is empty. The text is always plain: it may carry a server's message.
Rectangle {
    id: banner

    property alias text: label.text
    property alias label: label
    property color textColor: Theme.authErrorTextColor

    Layout.fillWidth: true
    visible: label.text !== ""
    implicitHeight: label.implicitHeight + 22
    radius: 16
    color: Theme.authErrorBackgroundColor
    border.width: 1
    border.color: Theme.authErrorBorderColor

    Text {
        id: label
        anchors.fill: parent
        anchors.margins: 11
        textFormat: Text.PlainText
        color: banner.textColor
        wrapMode: Text.WordWrap
        verticalAlignment: Text.AlignVCenter
    }
}
