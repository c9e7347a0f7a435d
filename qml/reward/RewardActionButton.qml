import QtQuick
import QtQuick.Controls
import appclient

// A full-width flat action of the reward page: accent fill, a stronger accent while hovered or
// pressed, and a fill of its own (`stateColor`) while it reports a state such as "Copied".
Button {
    id: actionButton

    property color stateColor: "transparent"
    property bool showingState: false
    property int radius: Theme.menuItemRadius
    property int bodySize: Theme.bodyFontSize

    hoverEnabled: enabled

    // Keyboard focus draws the focus ring, and Return or Enter presses it as Space does.
    FocusRing {
        shown: actionButton.visualFocus
        controlRadius: actionButton.radius
        // Inside the button: the page clips at its sides.
        offset: -Theme.focusRingWidth
        innerColor: Theme.contentBackgroundColor
    }
    Keys.onReturnPressed: if (actionButton.enabled) actionButton.clicked()
    Keys.onEnterPressed: if (actionButton.enabled) actionButton.clicked()

    background: Rectangle {
        radius: actionButton.radius
        color: !actionButton.enabled ? Theme.hoverBackgroundColor
             : actionButton.showingState ? actionButton.stateColor
             : (actionButton.pressed || actionButton.hovered) ? Theme.accentStrongColor
             : Theme.accentColor
        Behavior on color { ColorAnimation { duration: 120 } }
    }
    contentItem: Text {
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        font.pixelSize: actionButton.bodySize
        font.weight: Theme.emphasisFontWeight
        color: actionButton.enabled ? (Theme.darkMode ? "#0b1322" : "white") : Theme.subtleTextColor
        text: actionButton.text
    }
    HoverHandler {
        cursorShape: actionButton.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
    }
}
