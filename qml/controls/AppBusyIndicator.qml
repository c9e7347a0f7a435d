import QtQuick
import QtQuick.Controls.Basic
import appclient

// The busy indicator of every page, in the theme's colour. The style's own dark grey all but
// vanishes on the dark theme's surfaces (1.5:1 on the window), and a sign that work is under way
// needs 3:1: the icon colour keeps that on every surface either theme draws one on, the filled
// sign-in button's disabled fill and a row dimmed while it works included.
BusyIndicator {
    id: indicator

    property color color: Theme.iconColor

    // The style draws its dots in `dark`, enabled or not.
    palette.dark: indicator.color
}
