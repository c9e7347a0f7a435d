import QtQuick
import appclient
import QtQuick.Layouts

// The sign-in card: a rounded panel centred in its view that keeps its minimum height while the
// view has room, grows with the form up to the view's height less the allowance, and lets the
// form column scroll inside it beyond that.
Rectangle {
    id: card

    property bool isMobile: false
    // The minimum card height of the view on desktop and on mobile.
    property int desktopMinimumHeight: 560
    property int mobileMinimumHeight: 620
    property real viewHeight: parent ? parent.height : 0
    readonly property int inset: isMobile ? 16 : 24
    readonly property int allowance: isMobile ? 24 : 64
    readonly property int minimumCardHeight: isMobile ? mobileMinimumHeight : desktopMinimumHeight
    property alias scroller: scroller
    property alias form: form
    default property alias formData: form.data

    anchors.centerIn: parent
    width: parent ? parent.width : 0
    height: Math.max(0, Math.min(viewHeight - allowance,
                                 Math.max(minimumCardHeight, form.implicitHeight + 2 * inset)))
    radius: isMobile ? 28 : 34
    color: Theme.authShellColor
    border.width: 0

    Flickable {
        id: scroller
        anchors.fill: parent
        anchors.margins: card.inset
        clip: true
        contentWidth: width
        contentHeight: form.height
        flickableDirection: Flickable.VerticalFlick
        boundsBehavior: Flickable.DragOverBounds

        ColumnLayout {
            id: form
            width: scroller.width
            height: Math.max(scroller.height, implicitHeight)
            spacing: card.isMobile ? 16 : 18
        }
    }
}
