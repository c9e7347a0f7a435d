import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import appclient

// The Diagnostics action: opens the upload confirmation. Greyed with a lock while signed out;
// a busy indicator and "Uploading…" while an upload runs. It never shows a selected state.
Button {
    id: uploadRow

    property bool signedIn: false
    property bool uploading: false
    property int rowHeight: 64
    property color backgroundColor: "transparent"

    width: parent ? parent.width : 0
    height: rowHeight
    leftPadding: 12
    rightPadding: 12
    enabled: signedIn && !uploading
    hoverEnabled: enabled
    text: Translations.t(uploading ? "uploading_logs" : "upload_logs")

    // Keyboard focus draws the focus ring, and Return or Enter presses it as Space does.
    FocusRing {
        shown: uploadRow.visualFocus
        controlRadius: Theme.menuItemRadius - 4
        // Inside the control: its card clips at the sides.
        offset: -Theme.focusRingWidth
    }
    Keys.onReturnPressed: if (uploadRow.enabled) uploadRow.clicked()
    Keys.onEnterPressed: if (uploadRow.enabled) uploadRow.clicked()

    HoverHandler {
        cursorShape: uploadRow.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
    }

    background: Rectangle {
        radius: Theme.menuItemRadius - 4
        color: uploadRow.backgroundColor
    }

    contentItem: RowLayout {
        spacing: 12

        Rectangle {
            Layout.preferredWidth: 42
            Layout.preferredHeight: 42
            Layout.alignment: Qt.AlignVCenter
            radius: 12
            color: Theme.hoverBackgroundColor

            AppIcon {
                objectName: "uploadIcon"
                anchors.centerIn: parent
                width: 20
                height: 20
                visible: !uploadRow.uploading
                source: "qrc:/icons/upload.svg"
                tint: uploadRow.signedIn ? Theme.iconColor : Theme.iconDisabledColor
            }

            AppBusyIndicator {
                objectName: "uploadBusyIndicator"
                anchors.centerIn: parent
                width: 22
                height: 22
                padding: 0
                visible: uploadRow.uploading
                running: uploadRow.uploading
            }
        }

        Text {
            objectName: "uploadTitle"
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: uploadRow.signedIn ? Theme.textColor : Theme.iconDisabledColor
            font.pixelSize: Theme.bodyFontSize
            font.weight: Theme.bodyFontWeight
            text: uploadRow.text
        }

        AppIcon {
            objectName: "uploadLockIcon"
            Layout.preferredWidth: 16
            Layout.preferredHeight: 16
            Layout.alignment: Qt.AlignVCenter
            visible: !uploadRow.signedIn
            source: "qrc:/icons/lock.svg"
            tint: Theme.iconDisabledColor
        }
    }
}
