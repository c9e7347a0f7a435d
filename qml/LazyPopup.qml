import QtQuick

// Holds a pop-up that is made the first time something opens it, not with the window: most runs
// never show it, and a pop-up made at start keeps its items, bindings and icons for the whole
// run. Give its file as `source` (a type named in the owner would be loaded with the owner);
// the owner keeps the pop-up's id on this slot, with open(), close() and whether it is shown
// forwarded, and wires the pop-up's properties and signals in onLoaded. The slot covers its
// parent, so a pop-up placed by its parent's size is placed as if it were declared there.
Loader {
    id: slot

    // The pop-up, or null until it has been made.
    readonly property var popup: item
    readonly property bool shown: !!popup && popup.visible

    function ensurePopup() {
        active = true
        return popup
    }

    function open() {
        ensurePopup().open()
    }

    function close() {
        if (popup)
            popup.close()
    }

    anchors.fill: parent
    active: false
}
