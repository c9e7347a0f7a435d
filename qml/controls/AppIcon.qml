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

    // The colour overlay's own shader, fed the image's texture directly and placed where the
    // fitted image lies. ColorOverlay itself would first draw the image into an offscreen layer
    // of its own (its source is not a stretched image): a texture and a render pass per icon,
    // megabytes over the window's icons.
    ShaderEffect {
        readonly property Image source: img
        readonly property color color: appIcon.tint

        x: (appIcon.width - img.paintedWidth) / 2
        y: (appIcon.height - img.paintedHeight) / 2
        width: img.paintedWidth
        height: img.paintedHeight
        visible: img.status === Image.Ready
        fragmentShader: "qrc:/qt-project.org/imports/Qt5Compat/GraphicalEffects/shaders_ng/coloroverlay.frag.qsb"
    }
}
