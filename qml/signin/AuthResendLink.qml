import QtQuick
import appclient
import QtQuick.Layouts

// The resend link of a code step, right-aligned: a countdown while the cooldown runs, then a
// live link. Only the text takes clicks, and only while the link is active; while active, Tab
// reaches it too (with the focus ring) and Return, Enter or Space resends.
Item {
    id: row

    property int cooldown: 0
    property bool busy: false
    property alias link: resendLink
    signal resendRequested()

    Layout.fillWidth: true
    implicitHeight: resendLink.implicitHeight

    Text {
        id: resendLink
        objectName: "resendLink"

        readonly property bool active: row.cooldown === 0 && !row.busy

        anchors.right: parent.right
        text: row.cooldown > 0 ? Translations.t("resend_in").arg(row.cooldown)
                               : Translations.t("resend_code")
        textFormat: Text.PlainText
        color: active ? Theme.authAccentStrongColor : Theme.authMutedTextColor
        font.pixelSize: 13
        font.weight: Theme.bodyFontWeight
        activeFocusOnTab: active
        Keys.onReturnPressed: if (resendLink.active) row.resendRequested()
        Keys.onEnterPressed: if (resendLink.active) row.resendRequested()
        Keys.onSpacePressed: if (resendLink.active) row.resendRequested()

        FocusRing {
            // A click never focuses the text: focus here is the keyboard's.
            shown: resendLink.activeFocus
            controlRadius: 4
        }

        MouseArea {
            anchors.fill: parent
            enabled: resendLink.active
            cursorShape: resendLink.active ? Qt.PointingHandCursor : Qt.ArrowCursor
            onClicked: row.resendRequested()
        }
    }
}
