import QtQuick
import appclient
import QtQuick.Controls
import QtQuick.Layouts

// The sign-in text input: 54 high, rounded, disabled fill while the view is busy, accent border
// while it has focus. The view enables it and clears its error banner on textEdited.
TextField {
    id: field

    Layout.fillWidth: true
    implicitHeight: 54
    leftPadding: 16
    rightPadding: 16
    topPadding: 16
    bottomPadding: 16
    font.pixelSize: 15
    color: Theme.authTextColor
    placeholderTextColor: Theme.authPlaceholderColor
    selectionColor: Theme.authAccentColor
    selectedTextColor: Theme.authButtonTextColor

    background: Rectangle {
        radius: 16
        color: field.enabled ? Theme.authFieldFillColor : Theme.authFieldDisabledFillColor
        border.width: field.activeFocus ? 2 : 1
        border.color: field.activeFocus ? Theme.authAccentColor : Theme.authFieldBorderColor
    }
}
