import QtQuick
import appclient
import QtQuick.Controls
import QtQuick.Layouts

// The telephone input: the fixed country prefix "CN +86" (the same in every sign-in view), a
// divider and the digits. Only digits can be typed or pasted, at most eleven. Disabling the box
// disables the digits field; Return or Enter in it reports `accepted`.
Item {
    id: box

    readonly property string prefix: "CN +86"
    property alias field: input
    property alias text: input.text
    signal textEdited()
    signal accepted()

    Layout.fillWidth: true
    implicitHeight: 54

    Rectangle {
        anchors.fill: parent
        radius: 16
        color: input.enabled ? Theme.authFieldFillColor : Theme.authFieldDisabledFillColor
        border.width: input.activeFocus ? 2 : 1
        border.color: input.activeFocus ? Theme.authAccentColor : Theme.authFieldBorderColor
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 12

        Text {
            text: box.prefix
            textFormat: Text.PlainText
            color: Theme.authTextColor
            font.pixelSize: 15
            font.weight: Theme.bodyFontWeight
            Layout.alignment: Qt.AlignVCenter
        }

        Rectangle {
            Layout.preferredWidth: 1
            Layout.fillHeight: true
            Layout.topMargin: 14
            Layout.bottomMargin: 14
            color: Theme.authDividerColor
        }

        TextField {
            id: input
            objectName: "phoneField"
            Layout.fillWidth: true
            implicitHeight: 54
            font.pixelSize: 15
            placeholderText: Translations.t("phone_number")
            placeholderTextColor: Theme.authPlaceholderColor
            inputMethodHints: Qt.ImhDigitsOnly
            maximumLength: 11
            validator: RegularExpressionValidator { regularExpression: /^[0-9]*$/ }
            color: Theme.authTextColor
            selectedTextColor: Theme.authButtonTextColor
            selectionColor: Theme.authAccentColor
            leftPadding: 0
            rightPadding: 0
            topPadding: 16
            bottomPadding: 16
            background: null
            onTextEdited: box.textEdited()
            onAccepted: box.accepted()
        }
    }
}
