import QtQuick
import appclient
import QtQuick.Window

// The busy curtain: while active it dims the whole window (or the declaring item), shows a busy
// indicator and swallows every mouse press, so nothing beneath can be clicked while loading.
Item {
    id: loadingOverlay

    property bool active: false
    property color backgroundColor: Theme.contentBackgroundColor
    property bool coverWindow: true
    // False while the view beneath says itself what it waits for: the veil still takes every
    // press and shows the indicator, but leaves that message as drawn instead of fading it.
    property bool dimmed: true
    readonly property Item overlayParent: (coverWindow && Window.window)
                                          ? Window.window.contentItem : parent
    // What is drawn over the window while active.
    readonly property alias veil: overlayLayer

    z: 95

    Item {
        id: overlayLayer
        objectName: "pageLoadingVeil"
        parent: loadingOverlay.overlayParent
        anchors.fill: parent
        visible: loadingOverlay.active
        z: loadingOverlay.z

        Rectangle {
            objectName: "pageLoadingSheet"
            anchors.fill: parent
            visible: loadingOverlay.dimmed
            color: loadingOverlay.backgroundColor
            opacity: Theme.darkMode ? 0.56 : 0.62
        }

        MouseArea {
            anchors.fill: parent
            enabled: overlayLayer.visible
            acceptedButtons: Qt.AllButtons
            hoverEnabled: true
            preventStealing: true
        }

        AppBusyIndicator {
            anchors.centerIn: parent
            implicitWidth: 72
            implicitHeight: 72
            running: overlayLayer.visible && overlayBusySeen.seen

            OnScreen { id: overlayBusySeen }
        }
    }
}
