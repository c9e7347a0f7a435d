import QtQuick

// Holds a pop-up that is made the first time something opens it, not with its owner: most runs
// never show it, and a pop-up made at start keeps its items, bindings and icons for the whole
// run. The pop-up's file is given by URL, resolved where the owner is (Qt.resolvedUrl): a type
// named in the owner would be loaded with the owner. With it go the properties the pop-up is
// made with. The owner keeps the pop-up's id on this slot, with open(), close() and whether it
// is shown forwarded, and reaches the pop-up's signals through Connections on `popup`. The slot
// covers its parent, so a pop-up placed by its parent's size is placed as if declared there.
Loader {
    id: slot

    property url popupSource
    property var popupProperties: ({})
    // The pop-up, or null until it has been made.
    readonly property var popup: item
    readonly property bool shown: !!popup && popup.visible

    function ensurePopup() {
        if (!item)
            setSource(popupSource, popupProperties)
        return item
    }

    function open() {
        ensurePopup().open()
    }

    function close() {
        if (popup)
            popup.close()
    }

    anchors.fill: parent
}
