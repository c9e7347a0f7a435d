import QtQuick
import QtQuick.Layouts
import appclient

// A child of the content shell's section stack whose page is made the first time the stack
// shows it, or the first time something calls into it (ensurePage()), not with the window:
// most runs open few sections, and each page made at start delays the first frame and holds
// memory. The shell keeps the page's id on this slot, with the members it calls forwarded; the
// page keeps its objectName. `active` reaches the page once it exists, as a change from false,
// so a page made on its first visit sees the same turn to active as one that always existed.
Item {
    id: slot

    property bool active: false
    property Component pageComponent: null
    // The page, or null until it has been made.
    readonly property var page: loader.item
    readonly property bool shown: StackLayout.isCurrentItem

    function ensurePage() {
        loader.active = true
        return loader.item
    }

    onShownChanged: {
        if (shown)
            ensurePage()
    }
    Component.onCompleted: {
        if (shown)
            ensurePage()
    }

    Loader {
        id: loader
        anchors.fill: parent
        active: false
        sourceComponent: slot.pageComponent
        onLoaded: {
            if ("active" in item)
                item.active = Qt.binding(function () { return slot.active })
        }
    }
}
