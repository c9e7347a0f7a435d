import QtQuick
import appclient

// Stand-in for the plan card until the connect page lands: the members the side menu sets and
// the plan's name, so the menu's card can be checked.
Rectangle {
    id: subscriptionSummaryCard

    property var subscriptionData: ({})
    property bool isLoggedIn: false
    property bool emptyActionEnabled: false
    property bool showResetActionWithoutTraffic: false
    property bool showResetScheduleWithoutTraffic: true

    signal resetTrafficRequested()
    signal emptyActionRequested()

    implicitHeight: cardName.implicitHeight + 28
    radius: Theme.menuItemRadius
    color: "transparent"
    border.width: 1
    border.color: Theme.hairlineColor

    Text {
        id: cardName
        anchors.fill: parent
        anchors.margins: 14
        textFormat: Text.PlainText
        elide: Text.ElideRight
        color: Theme.textColor
        font.pixelSize: Theme.bodyFontSize
        text: (subscriptionSummaryCard.subscriptionData
               && subscriptionSummaryCard.subscriptionData.tier)
              ? String(subscriptionSummaryCard.subscriptionData.name || "")
              : Translations.t("no_plan")
    }

    TapHandler {
        enabled: subscriptionSummaryCard.emptyActionEnabled
                 && !(subscriptionSummaryCard.subscriptionData
                      && subscriptionSummaryCard.subscriptionData.tier)
        onTapped: subscriptionSummaryCard.emptyActionRequested()
    }
}
