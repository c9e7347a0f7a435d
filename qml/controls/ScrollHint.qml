import QtQuick
import appclient

// The sign that a page goes on below what the window shows: along the bottom edge of
// `flickable` the page fades into its background over a downward chevron. It shows while the
// content reaches past that edge and goes once the page is scrolled to its end or everything
// fits. It takes no input, so whatever lies under it stays usable.
Item {
    id: hint

    property Flickable flickable: null
    property color backgroundColor: Theme.contentBackgroundColor
    // Content below the visible part, in pixels. A page that keeps one spare pixel so that it
    // can always be pulled to refresh has nothing more to show.
    readonly property real hiddenBelow: flickable
        ? Math.max(0, flickable.originY + flickable.contentHeight - flickable.contentY
                      - flickable.height)
        : 0
    readonly property bool shown: flickable !== null && flickable.visible && hiddenBelow > 2

    objectName: "scrollHint"
    height: 40
    opacity: shown ? 1 : 0
    visible: opacity > 0

    Behavior on opacity {
        NumberAnimation { duration: 140; easing.type: Easing.OutCubic }
    }

    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            GradientStop {
                position: 0
                color: Qt.rgba(hint.backgroundColor.r, hint.backgroundColor.g,
                               hint.backgroundColor.b, 0)
            }
            GradientStop { position: 0.7; color: hint.backgroundColor }
        }
    }

    AppIcon {
        objectName: "scrollHintChevron"
        width: 18
        height: 18
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 4
        rotation: 90
        source: "qrc:/icons/chevron-right.svg"
        tint: Theme.mutedTextColor
    }
}
