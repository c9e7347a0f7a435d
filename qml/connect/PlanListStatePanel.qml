import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import appclient

// Shown in place of the planless card while nothing is known of the account's plans: while the
// session's first plan list loads (`loading`), and when it could not be loaded, with its reason
// and a retry (the app also retries by itself). Never a purchase or the free plan.
Rectangle {
    id: listLoadFailedPanel
    objectName: loading ? "listLoadingPanel" : "listLoadFailedPanel"

    required property var page
    property bool loading: false

    Layout.fillWidth: true
    implicitHeight: listLoadFailedContent.implicitHeight + 36
    radius: Theme.menuItemRadius
    color: Theme.surfaceColor
    border.width: 1
    border.color: Theme.hairlineColor

    ColumnLayout {
        id: listLoadFailedContent
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 18
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            spacing: 10

            AppIcon {
                Layout.alignment: Qt.AlignVCenter
                Layout.preferredWidth: 22
                Layout.preferredHeight: 22
                source: "qrc:/icons/refresh-cw.svg"
                tint: Theme.accentColor
            }
            Text {
                objectName: "listLoadFailedTitle"
                Layout.fillWidth: true
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                color: Theme.textColor
                font.pixelSize: Theme.emphasisFontSize
                font.weight: Theme.strongFontWeight
                text: Translations.t(listLoadFailedPanel.loading ? "plans_loading_title"
                                                                 : "plans_load_failed_title")
            }
        }

        Text {
            objectName: "listLoadFailedMessage"
            Layout.fillWidth: true
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            color: Theme.mutedTextColor
            font.pixelSize: Theme.bodyFontSize
            text: Translations.t(listLoadFailedPanel.loading ? "plans_loading_message"
                                                             : "plans_load_failed_message")
        }

        // Why the last load failed, as the page words it.
        Text {
            objectName: "listLoadFailedReason"
            Layout.fillWidth: true
            visible: !listLoadFailedPanel.loading && text !== ""
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            color: Theme.dangerColor
            font.pixelSize: Theme.metaFontSize
            text: listLoadFailedPanel.page.fetchErrorMessage
        }

        Button {
            id: listLoadRetryButton
            objectName: "listLoadRetryButton"
            visible: !listLoadFailedPanel.loading
            Layout.fillWidth: true
            Layout.topMargin: 4
            Layout.preferredHeight: 44
            hoverEnabled: true
            enabled: listLoadFailedPanel.page.active && !subscribeHandler.isLoading
                     && !listLoadFailedPanel.page.manualRefreshInProgress
                     && !listLoadFailedPanel.page.connectionTransitionInProgress
            opacity: enabled ? 1.0 : 0.55
            text: Translations.t("plans_load_retry")
            HoverHandler {
                cursorShape: listLoadRetryButton.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
            }
            background: Rectangle {
                radius: Theme.menuItemRadius
                color: (listLoadRetryButton.down || listLoadRetryButton.hovered)
                       ? Theme.accentStrongColor : Theme.accentColor
                Behavior on color { ColorAnimation { duration: 120 } }
            }
            contentItem: Text {
                textFormat: Text.PlainText
                text: listLoadRetryButton.text
                color: Theme.darkMode ? "#0b1322" : "white"
                font.pixelSize: Theme.bodyFontSize
                font.weight: Theme.emphasisFontWeight
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
            }
            onClicked: listLoadFailedPanel.page.retrySubscriptionLoad()
        }
    }
}
