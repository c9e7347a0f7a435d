import QtQuick
import appclient
import Qt5Compat.GraphicalEffects

// One monochrome SVG drawn in a single colour: the black asset only lends its shape and alpha,
// so one file serves every tint in both themes.
Item {
    id: appIcon

    property alias source: img.source
    property color tint: Theme.iconColor

    implicitWidth: 22
    implicitHeight: 22

    Image {
        id: img
        anchors.fill: parent
        fillMode: Image.PreserveAspectFit
        sourceSize.width: Math.trunc(appIcon.width * 2)
        sourceSize.height: Math.trunc(appIcon.height * 2)
        smooth: true
        mipmap: false
        visible: false
    }

    ColorOverlay {
        anchors.fill: img
        source: img
        color: appIcon.tint
    }
}
