import QtQuick
import appclient

// Stand-in for the rewards page until it lands: only the members the content shell uses.
Item {
    id: rewardPage

    property bool active: false

    signal loginRequested()
    signal openStoreRequested()
}
