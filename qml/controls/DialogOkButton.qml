import QtQuick
import appclient
import QtQuick.Controls
import QtQuick.Layouts

// A dialog's full-width confirming button. Keyboard focus draws the focus ring, and Return or
// Enter presses it as Space does.
Button {
    id: okButton
    Layout.preferredHeight: 44
    hoverEnabled: true
    text: Translations.t("ok")
    HoverHandler { cursorShape: Qt.PointingHandCursor }
    FocusRing {
        shown: okButton.visualFocus
        controlRadius: Theme.menuItemRadius
    }
    Keys.onReturnPressed: if (okButton.enabled) okButton.clicked()
    Keys.onEnterPressed: if (okButton.enabled) okButton.clicked()
    background: Rectangle {
        radius: Theme.menuItemRadius
        color: (okButton.down || okButton.hovered) ? Theme.accentStrongColor
                                                   : Theme.accentColor
        Behavior on color { ColorAnimation { duration: 120 } }
    }
    contentItem: Text {
        textFormat: Text.PlainText
        text: okButton.text
        color: Theme.darkMode ? "#0b1322" : "white"
        font.pixelSize: Theme.bodyFontSize
        font.weight: Theme.emphasisFontWeight
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}
