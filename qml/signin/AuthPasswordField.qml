import QtQuick
import appclient

// A sign-in text input with an eye that shows or hides the text. The visibility flag belongs to
// the view (one flag may serve two fields), so the eye only asks for the flip.
AuthTextField {
    id: field

    property bool revealed: false
    signal eyeClicked()

    rightPadding: 48
    echoMode: revealed ? TextInput.Normal : TextInput.Password

    AppIcon {
        anchors.right: parent.right
        anchors.rightMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        implicitWidth: 18
        implicitHeight: 18
        source: field.revealed ? "qrc:/icons/eye.svg" : "qrc:/icons/eye-off.svg"
        tint: Theme.authPlaceholderColor
    }

    MouseArea {
        objectName: "eyeArea"
        width: 32
        height: 32
        anchors.right: parent.right
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        cursorShape: Qt.PointingHandCursor
        enabled: field.enabled
        onClicked: field.eyeClicked()
    }
}
