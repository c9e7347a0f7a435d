import QtQuick
import appclient
import QtQuick.Controls
import QtQuick.Layouts

// The main action of a two-button dialog row: the accent fill, stronger while pointed at or
// pressed. Disabled it is plainly out of use: the disabled fill, a faded label, no hover and no
// pointing hand. Keyboard focus draws the focus ring, and Return or Enter presses it.
Button {
    id: primaryButton

    Layout.fillWidth: true
    Layout.preferredWidth: 1
    Layout.preferredHeight: 44
    hoverEnabled: enabled

    Keys.onReturnPressed: if (primaryButton.enabled) primaryButton.clicked()
    Keys.onEnterPressed: if (primaryButton.enabled) primaryButton.clicked()

    HoverHandler {
        cursorShape: primaryButton.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
    }

    FocusRing {
        shown: primaryButton.visualFocus
        controlRadius: Theme.menuItemRadius
    }

    background: Rectangle {
        objectName: "primaryButtonBackground"
        radius: Theme.menuItemRadius
        color: !primaryButton.enabled ? Theme.authButtonDisabledColor
             : (primaryButton.down || primaryButton.hovered) ? Theme.accentStrongColor
             : Theme.accentColor
        Behavior on color { ColorAnimation { duration: 120 } }
    }
    contentItem: Text {
        objectName: "primaryButtonLabel"
        textFormat: Text.PlainText
        text: primaryButton.text
        // On the dark theme's grey disabled fill the dark label would vanish; a muted one reads
        // as greyed out.
        color: primaryButton.enabled ? (Theme.darkMode ? "#0b1322" : "white")
                                     : (Theme.darkMode ? Theme.mutedTextColor : "white")
        font.pixelSize: Theme.bodyFontSize
        font.weight: Theme.emphasisFontWeight
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}
