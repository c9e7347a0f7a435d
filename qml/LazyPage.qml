import QtQuick
import QtQuick.Layouts
import appclient

// A child of the content shell's section stack whose page is made the first time the stack
// shows it, or the first time something calls into it (ensurePage()), not with the window:
// most runs open few sections, and each page made at start delays the first frame and holds
// memory. The page comes from its file (`pageSource`, resolved where the shell is with
// Qt.resolvedUrl, made with `pageProperties`, Qt.binding for what follows the shell): a page
// type named in the shell would be loaded, with every type it uses, along with the shell. The
// shell keeps the page's id on this slot, with the members it calls forwarded, and reaches the
// page's signals through Connections on `page`; the page keeps its objectName. `active` reaches the page once it exists, as a change from false, so a
// page made on its first visit sees the same turn to active as one that always existed.
Item {
    id: slot

    property bool active: false
    property url pageSource
    property var pageProperties: ({})
    // The page, or null until it has been made.
    readonly property var page: loader.item
    readonly property bool shown: StackLayout.isCurrentItem

    function ensurePage() {
        if (!loader.item)
            loader.setSource(pageSource, pageProperties)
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

    // Where the keys rest for a control outside the page (the menu button) that had the keyboard
    // unseen; a page names its main control with a FocusHome of its own.
    FocusHome {}

    Loader {
        id: loader
        anchors.fill: parent
        onLoaded: {
            if ("active" in item)
                item.active = Qt.binding(function () { return slot.active })
        }
    }
}
