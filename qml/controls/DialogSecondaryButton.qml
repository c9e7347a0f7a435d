import QtQuick
import appclient
import QtQuick.Controls
import QtQuick.Layouts

// The other action of a two-button dialog row (Cancel): the surface fill with a hairline border,
// the hover fill while pointed at or pressed. Keyboard focus draws the focus ring, and Return or
// Enter presses it.
Button {
    id: secondaryButton

    Layout.fillWidth: true
    Layout.preferredWidth: 1
    Layout.preferredHeight: 44
    hoverEnabled: enabled

    Keys.onReturnPressed: if (secondaryButton.enabled) secondaryButton.clicked()
    Keys.onEnterPressed: if (secondaryButton.enabled) secondaryButton.clicked()

    HoverHandler {
        cursorShape: secondaryButton.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
    }

    FocusRing {
        shown: secondaryButton.visualFocus
        controlRadius: Theme.menuItemRadius
    }

    background: Rectangle {
        radius: Theme.menuItemRadius
        color: (secondaryButton.down || secondaryButton.hovered) ? Theme.hoverBackgroundColor
                                                                 : Theme.surfaceColor
        border.width: 1
        border.color: Theme.hairlineColor
    }
    contentItem: Text {
        textFormat: Text.PlainText
        text: secondaryButton.text
        color: secondaryButton.enabled ? Theme.textColor : Theme.iconDisabledColor
        font.pixelSize: Theme.bodyFontSize
        font.weight: Theme.emphasisFontWeight
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}
