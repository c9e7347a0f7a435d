import QtQuick
import appclient

// Stand-in for the store until it lands: only the members the content shell uses.
Item {
    id: storePage

    property bool active: false
    property bool menuOpen: false
    property bool paymentOverlayOpen: false

    function ensureStoreDataLoaded() {}
}
