import QtQuick
import appclient

// Stand-in for the announcements page until it lands: only the members the content shell uses.
Item {
    id: announcementPage

    property bool active: false

    signal announcementSelected(var item)

    function ensureAnnouncementsLoaded() {}
}
