import QtQuick
import appclient

// Stand-in for the connect page until it lands: only the members the content shell uses.
Item {
    id: subscriptionsPage

    property bool active: false
    property bool suppressNextFetchFailure: false

    signal showMessage(string title, string text)
    signal loginRequested()
    signal openStoreRequested()

    function ensureSubscriptionsLoaded() {}
    function cancelPendingSubscriptionSwitch() {}
}
