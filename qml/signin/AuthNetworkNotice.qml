import QtQuick
import appclient
import QtQuick.Layouts

// The first line of every sign-in form: a tinted box with the network hint.
Rectangle {
    id: noticeBox

    property color textColor: Theme.authTextColor

    Layout.fillWidth: true
    Layout.minimumHeight: implicitHeight
    implicitHeight: notice.implicitHeight + 24
    radius: 16
    color: Theme.hoverBackgroundColor
    border.width: 0

    Text {
        id: notice
        objectName: "networkNotice"
        anchors.centerIn: parent
        width: parent.width - 24
        text: Translations.t("login_network_notice")
        textFormat: Text.PlainText
        color: noticeBox.textColor
        font.pixelSize: 13
        wrapMode: Text.WordWrap
    }
}
