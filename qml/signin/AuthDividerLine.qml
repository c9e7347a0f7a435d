import QtQuick
import appclient
import QtQuick.Layouts

// The hairline above a sign-in form's method switch.
Rectangle {
    Layout.fillWidth: true
    implicitHeight: 1
    color: Theme.authDividerColor
}
