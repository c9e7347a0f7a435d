import QtQuick
import QtQuick.Window

Window {
    id: root
    width: 400
    height: 700
    visible: true
    title: "Tavlo VPN"
}
