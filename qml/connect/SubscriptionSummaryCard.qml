import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import appclient

// The compact summary of one subscription: plan badge and expiry, traffic used of the total with
// the reset action, a usage bar, and the remaining share with the days to the next reset. Without
// a plan it is a placeholder of dashes that the host may turn into a button.
Rectangle {
    id: summaryCard

    // The record of subscribeHandler.getSubscription(index), or an empty map without a plan.
    property var subscriptionData: ({})
    property bool isLoggedIn: false
    property bool emptyActionEnabled: false
    property bool showResetActionWithoutTraffic: false
    property bool showResetScheduleWithoutTraffic: true
    // Where plan labels, emoji and colours come from; hosts keep the published service.
    property var presentationService: typeof subscriptionPresentation !== "undefined"
                                      ? subscriptionPresentation : null

    signal resetTrafficRequested()
    signal emptyActionRequested()

    readonly property string tierKey: textField("tier")
    readonly property bool hasPlan: tierKey !== ""
    readonly property var planPresentation: {
        const service = presentationService
        if (service === undefined || service === null)
            return ({})
        // Read so that a new presentation document re-evaluates the lookup.
        const revision = service.revision
        if (typeof service.plan !== "function")
            return ({})
        let catalogId = textField("subscribe_id_string")
        if (catalogId === "") {
            const planId = numberField("subscribe_id")
            if (planId !== 0)
                catalogId = String(planId)
        }
        const answer = service.plan(textField("name"), catalogId, tierKey,
                                    Translations.currentLanguage)
        return (answer && typeof answer === "object") ? answer : ({})
    }
    readonly property string planLabel: {
        if (!hasPlan)
            return Translations.t("no_plan")
        const label = presentationText("label")
        return label !== "" ? label : Translations.t("subscription_tier_" + tierKey)
    }
    readonly property string planEmoji: hasPlan ? presentationText("emoji") : ""
    readonly property color planColor: hasPlan
                                       ? Theme.presentationColor(planPresentation, Theme.accentColor)
                                       : Theme.accentColor
    readonly property real trafficTotalBytes: Math.max(0, numberField("traffic"))
    readonly property real trafficUsedBytes: Math.max(0, numberField("download"))
                                             + Math.max(0, numberField("upload"))
    readonly property real trafficUsageRatio: trafficTotalBytes > 0
                                              ? Math.min(1, trafficUsedBytes / trafficTotalBytes)
                                              : 0
    readonly property real trafficRemainingBytes: Math.max(0, trafficTotalBytes - trafficUsedBytes)
    readonly property bool hasTrafficUsageData: hasPlan && trafficTotalBytes > 0
    readonly property int trafficRemainingPercent: {
        // Floor, but never 0 while a byte is left: "0 %" must mean used up.
        let percent = Math.floor(Math.max(0, 1 - trafficUsageRatio) * 100)
        if (percent === 0 && trafficRemainingBytes > 0)
            percent = 1
        return percent
    }
    // Worked out when the record is assigned, not on a clock: the host refreshes the record.
    readonly property int resetDays: resetDaysRemaining()
    readonly property string expiryDateTime: formatDate(fieldValue("expire_time"))
    readonly property bool canResetTraffic: isLoggedIn && fieldValue("can_reset_traffic") === true
    readonly property bool showTrafficRow: hasTrafficUsageData || !hasPlan
                                           || (showResetActionWithoutTraffic && canResetTraffic)
    readonly property bool showTrafficFooter: hasTrafficUsageData || !hasPlan
                                              || (showResetScheduleWithoutTraffic && resetDays >= 0)

    // Record access: a missing, null or non-numeric value reads as 0 or as an empty text.
    function fieldValue(key) {
        const record = subscriptionData
        return (record && typeof record === "object") ? record[key] : undefined
    }
    function toNumber(value) {
        const number = Number(value)
        return isFinite(number) ? number : 0
    }
    function numberField(key) {
        return toNumber(fieldValue(key))
    }
    function textField(key) {
        const value = fieldValue(key)
        return (value === undefined || value === null) ? "" : String(value)
    }
    function presentationText(key) {
        const value = planPresentation ? planPresentation[key] : undefined
        return (value === undefined || value === null) ? "" : String(value)
    }

    function formatTrafficBytes(bytes, zeroAsGb) {
        let value = Math.max(0, toNumber(bytes))
        if (value === 0 && zeroAsGb === true)
            return "0 GB"
        const units = ["B", "KB", "MB", "GB", "TB"]
        let unit = 0
        while (value >= 1024 && unit < units.length - 1) {
            value /= 1024
            unit += 1
        }
        const decimals = (value >= 100 || unit === 0) ? 0 : 1
        // toFixed takes the larger neighbour on an exact tie (1.25 -> "1.3").
        return value.toFixed(decimals) + " " + units[unit]
    }

    function padDatePart(value) {
        return value < 10 ? "0" + value : String(value)
    }

    // Shown in UTC+8 whatever the machine's zone, so every user reads the panel's own dates.
    function formatDate(timestamp) {
        const value = toNumber(timestamp)
        if (value <= 0)
            return ""
        const shifted = new Date(value + 28800000)
        if (isNaN(shifted.getTime()))
            return ""
        return shifted.getUTCFullYear() + "-" + padDatePart(shifted.getUTCMonth() + 1) + "-"
                + padDatePart(shifted.getUTCDate()) + " " + padDatePart(shifted.getUTCHours()) + ":"
                + padDatePart(shifted.getUTCMinutes()) + " UTC+8"
    }

    // Whole days from `now` to `instant`, any part of a day counting as one; 0 once passed.
    function daysUntil(instant, now) {
        return Math.max(0, Math.ceil((instant - now) / 86400000))
    }

    // `nowMs` defaults to the machine clock; tests pass a fixed instant. A reset that falls
    // after the plan's end never comes: the count stops at the end (a one-day plan whose panel
    // schedules a monthly reset reads 1, not 30).
    function resetDaysRemaining(nowMs) {
        const resetTime = numberField("reset_time")
        if (resetTime <= 0)
            return -1
        const now = nowMs === undefined ? Date.now() : toNumber(nowMs)
        const days = daysUntil(resetTime, now)
        const expireTime = numberField("expire_time")
        return expireTime > 0 ? Math.min(days, daysUntil(expireTime, now)) : days
    }

    function trafficProgressColor() {
        const ratio = trafficUsageRatio
        if (ratio < 0.6)
            return Theme.accentColor
        if (ratio < 0.82)
            return "#d97757"
        if (ratio < 0.94)
            return "#c15c4a"
        return "#a9473a"
    }

    readonly property bool emptyActionActive: emptyActionEnabled && !hasPlan

    implicitHeight: summaryColumn.implicitHeight + 28
    radius: Theme.menuItemRadius
    border.width: 1
    border.color: Theme.hairlineColor
    color: emptyActionActive && (emptyCardTap.pressed || emptyCardHover.hovered)
           ? Theme.activeBackgroundColor : Theme.hoverBackgroundColor

    Behavior on color {
        ColorAnimation { duration: 120; easing.type: Easing.OutCubic }
    }

    Component.onCompleted: {
        const service = presentationService
        if (service && typeof service.ensureLoaded === "function")
            service.ensureLoaded()
    }

    ColumnLayout {
        id: summaryColumn
        anchors.fill: parent
        anchors.margins: 14
        spacing: 10

        // Plain positions, not a layout: the badge's width comes from what it shows. Sized through
        // a layout anchored to that same width it could settle on the emoji alone, the label
        // elided away, until the next change.
        Item {
            id: summaryHeader
            objectName: "summaryHeader"
            readonly property real spacing: 12
            Layout.fillWidth: true
            implicitWidth: planBadge.implicitWidth + spacing + expiryText.implicitWidth
            implicitHeight: Math.max(planBadge.implicitHeight, expiryText.implicitHeight)

            Rectangle {
                id: planBadge
                objectName: "subscriptionPlanBadge"
                readonly property real padding: 9
                readonly property real markWidth: badgeEmoji.visible ? badgeEmoji.width
                                                  : (badgeCrown.visible ? badgeCrown.width : 0)
                readonly property real labelX: padding + (markWidth > 0 ? markWidth + 5 : 0)
                implicitWidth: labelX + badgeLabel.implicitWidth + padding
                implicitHeight: 28
                width: Math.min(implicitWidth,
                                Math.max(0, (summaryHeader.width - summaryHeader.spacing) * 0.55))
                height: implicitHeight
                anchors.verticalCenter: parent.verticalCenter
                radius: implicitHeight / 2
                color: Theme.activeBackgroundColor

                EmojiIcon {
                    id: badgeEmoji
                    objectName: "subscriptionPlanBadgeEmoji"
                    visible: summaryCard.planEmoji !== ""
                    text: summaryCard.planEmoji
                    color: Theme.textColor
                    font.pixelSize: 16
                    x: planBadge.padding
                    width: 18
                    height: 18
                    anchors.verticalCenter: parent.verticalCenter
                }

                AppIcon {
                    id: badgeCrown
                    objectName: "subscriptionPlanBadgeFallbackIcon"
                    visible: summaryCard.hasPlan && summaryCard.tierKey !== "free"
                             && summaryCard.planEmoji === ""
                    source: "qrc:/icons/crown.svg"
                    tint: summaryCard.planColor
                    x: planBadge.padding
                    width: 14
                    height: 14
                    anchors.verticalCenter: parent.verticalCenter
                }

                Text {
                    id: badgeLabel
                    objectName: "subscriptionPlanBadgeLabel"
                    text: summaryCard.planLabel
                    textFormat: Text.PlainText
                    color: summaryCard.planColor
                    font.pixelSize: Theme.bodyFontSize
                    font.weight: Theme.emphasisFontWeight
                    elide: Text.ElideRight
                    x: planBadge.labelX
                    width: Math.max(0, planBadge.width - planBadge.labelX - planBadge.padding)
                    anchors.verticalCenter: parent.verticalCenter
                }
            }

            Text {
                id: expiryText
                objectName: "subscriptionExpiryText"
                text: Translations.t("expires") + " "
                      + (summaryCard.expiryDateTime !== ""
                         ? summaryCard.expiryDateTime
                         : (summaryCard.hasPlan ? Translations.t("subscription_no_expiry_limit")
                                                : "\u2014"))
                textFormat: Text.PlainText
                color: Theme.textColor
                font.pixelSize: Theme.bodyFontSize
                font.weight: Theme.emphasisFontWeight
                horizontalAlignment: Text.AlignRight
                // Where one line is too short (the smallest window, a long plan name) it takes
                // another rather than cut the time zone off.
                wrapMode: Text.WordWrap
                maximumLineCount: 3
                elide: Text.ElideRight
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: Math.max(0, summaryHeader.width - planBadge.width - summaryHeader.spacing)
            }
        }

        RowLayout {
            objectName: "trafficRow"
            visible: summaryCard.showTrafficRow
            Layout.fillWidth: true
            spacing: 8

            Text {
                objectName: "trafficUsageLabel"
                visible: summaryCard.hasTrafficUsageData || !summaryCard.hasPlan
                text: Translations.t("traffic_usage")
                textFormat: Text.PlainText
                color: Theme.textColor
                font.pixelSize: Theme.metaFontSize
                font.weight: Theme.emphasisFontWeight
                elide: Text.ElideRight
                Layout.alignment: Qt.AlignVCenter
            }

            Text {
                objectName: "trafficUsageValue"
                visible: summaryCard.hasTrafficUsageData || !summaryCard.hasPlan
                text: summaryCard.hasTrafficUsageData
                      ? summaryCard.formatTrafficBytes(summaryCard.trafficUsedBytes, true) + " / "
                        + summaryCard.formatTrafficBytes(summaryCard.trafficTotalBytes, true)
                      : "\u2014 / \u2014"
                textFormat: Text.PlainText
                color: Theme.accentColor
                font.pixelSize: Theme.bodyFontSize
                font.weight: Theme.emphasisFontWeight
                horizontalAlignment: Text.AlignLeft
                elide: Text.ElideRight
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                Layout.alignment: Qt.AlignVCenter
            }

            Item {
                objectName: "trafficRowSpacer"
                visible: summaryCard.hasPlan && !summaryCard.hasTrafficUsageData
                Layout.fillWidth: true
            }

            Button {
                id: resetTrafficButton
                objectName: "resetTrafficButton"
                visible: summaryCard.canResetTraffic
                hoverEnabled: visible
                leftPadding: 10
                rightPadding: 10
                Layout.preferredWidth: Math.max(78, resetTrafficIcon.implicitWidth
                                                    + resetTrafficContent.spacing
                                                    + resetTrafficLabel.implicitWidth
                                                    + leftPadding + rightPadding + 4)
                Layout.preferredHeight: 38
                Layout.alignment: Qt.AlignVCenter

                HoverHandler {
                    cursorShape: resetTrafficButton.visible ? Qt.PointingHandCursor : Qt.ArrowCursor
                }
                FocusRing {
                    shown: resetTrafficButton.visualFocus
                    controlRadius: Theme.menuItemRadius
                }
                Keys.onReturnPressed: resetTrafficButton.clicked()
                Keys.onEnterPressed: resetTrafficButton.clicked()

                background: Rectangle {
                    radius: Theme.menuItemRadius
                    color: "transparent"
                    border.width: 1
                    border.color: Theme.hairlineColor

                    Rectangle {
                        objectName: "resetTrafficFill"
                        anchors.fill: parent
                        anchors.margins: 1
                        radius: Math.max(0, parent.radius - 1)
                        color: Theme.activeBackgroundColor
                        opacity: resetTrafficButton.down ? 0.92
                                                         : (resetTrafficButton.hovered ? 0.62 : 0)

                        Behavior on opacity {
                            NumberAnimation { duration: 120; easing.type: Easing.OutCubic }
                        }
                    }
                }

                // Centred, so a short translation in the 78-pixel minimum does not hug the left.
                contentItem: Item {
                    implicitWidth: resetTrafficContent.implicitWidth
                    implicitHeight: resetTrafficContent.implicitHeight

                    RowLayout {
                        id: resetTrafficContent
                        anchors.centerIn: parent
                        spacing: 6

                        AppIcon {
                            id: resetTrafficIcon
                            source: "qrc:/icons/refresh-cw.svg"
                            tint: Theme.iconColor
                            implicitWidth: 16
                            implicitHeight: 16
                            Layout.preferredWidth: 16
                            Layout.preferredHeight: 16
                            Layout.alignment: Qt.AlignVCenter
                        }

                        Text {
                            id: resetTrafficLabel
                            objectName: "resetTrafficLabel"
                            text: Translations.t("reset_traffic")
                            textFormat: Text.PlainText
                            color: Theme.textColor
                            font.pixelSize: Theme.metaFontSize
                            font.weight: Theme.emphasisFontWeight
                            verticalAlignment: Text.AlignVCenter
                            elide: Text.ElideNone
                            Layout.preferredWidth: implicitWidth
                            Layout.alignment: Qt.AlignVCenter
                        }
                    }
                }

                onClicked: summaryCard.resetTrafficRequested()
            }
        }

        Rectangle {
            id: trafficTrack
            objectName: "trafficTrack"
            visible: summaryCard.hasTrafficUsageData || !summaryCard.hasPlan
            Layout.fillWidth: true
            implicitHeight: 6
            radius: implicitHeight / 2
            color: Theme.darkMode ? Theme.activeBackgroundColor : "#c9d8e8"
            clip: true

            Rectangle {
                objectName: "trafficUsageFill"
                anchors.left: parent.left
                anchors.top: parent.top
                anchors.bottom: parent.bottom
                width: trafficTrack.width * summaryCard.trafficUsageRatio
                visible: width > 0
                radius: trafficTrack.radius
                color: summaryCard.trafficProgressColor()

                Behavior on color {
                    ColorAnimation { duration: 160; easing.type: Easing.OutCubic }
                }
            }
        }

        // Plain positions too: each text keeps to its own side whatever changed while the card
        // was out of sight.
        Item {
            id: trafficFooter
            objectName: "trafficFooter"
            readonly property real spacing: 8
            visible: summaryCard.showTrafficFooter
            Layout.fillWidth: true
            implicitHeight: Math.max(remainingText.visible ? remainingText.implicitHeight : 0,
                                     resetDaysText.visible ? resetDaysText.implicitHeight : 0)

            Text {
                id: remainingText
                objectName: "trafficRemainingText"
                visible: summaryCard.hasTrafficUsageData || !summaryCard.hasPlan
                text: Translations.t("traffic_remaining_percent")
                          .arg(summaryCard.hasTrafficUsageData
                               ? summaryCard.trafficRemainingPercent + "%" : "\u2014")
                textFormat: Text.PlainText
                color: Theme.mutedTextColor
                font.pixelSize: Theme.metaFontSize
                font.weight: Theme.emphasisFontWeight
                elide: Text.ElideRight
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                width: Math.max(0, Math.min(implicitWidth, trafficFooter.width
                                            - (resetDaysText.visible
                                               ? resetDaysText.width + trafficFooter.spacing : 0)))
            }

            Text {
                id: resetDaysText
                objectName: "resetDaysText"
                visible: summaryCard.resetDays >= 0
                text: Translations.t("next_reset_days_value").arg(summaryCard.resetDays)
                textFormat: Text.PlainText
                color: Theme.mutedTextColor
                font.pixelSize: Theme.metaFontSize
                font.weight: Theme.emphasisFontWeight
                horizontalAlignment: Text.AlignRight
                elide: Text.ElideRight
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                // Short of room, each side keeps at least half.
                width: Math.max(0, Math.min(implicitWidth, Math.max(
                    trafficFooter.width / 2 - trafficFooter.spacing / 2,
                    trafficFooter.width - trafficFooter.spacing
                    - (remainingText.visible ? remainingText.implicitWidth : 0))))
            }
        }
    }

    // The placeholder that acts as a button takes the keyboard as one: Tab reaches it (a click
    // never focuses it), and Return, Enter or Space acts.
    activeFocusOnTab: emptyActionActive
    Keys.onReturnPressed: if (summaryCard.emptyActionActive) summaryCard.emptyActionRequested()
    Keys.onEnterPressed: if (summaryCard.emptyActionActive) summaryCard.emptyActionRequested()
    Keys.onSpacePressed: if (summaryCard.emptyActionActive) summaryCard.emptyActionRequested()

    FocusRing {
        objectName: "emptyCardFocusRing"
        shown: summaryCard.activeFocus && summaryCard.emptyActionActive
        controlRadius: summaryCard.radius
        // Inside the card: its hosts are as wide as their clipped lists.
        offset: -Theme.focusRingWidth
    }

    HoverHandler {
        id: emptyCardHover
        objectName: "emptyCardHover"
        enabled: summaryCard.emptyActionActive
        cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
    }

    TapHandler {
        id: emptyCardTap
        objectName: "emptyCardTap"
        enabled: summaryCard.emptyActionActive
        gesturePolicy: TapHandler.ReleaseWithinBounds
        onTapped: summaryCard.emptyActionRequested()
    }
}
