import QtQuick
import QtQuick.Controls

// Stand-in for the update dialog until the settings and information pages land: it opens on
// showUpdate() and on a failure of the updater, and closes like the real one.
Dialog {
    id: appUpdateDialog

    property string failureKey: ""

    function showUpdate() {
        failureKey = (typeof appUpdater !== "undefined" && appUpdater) ? appUpdater.errorKey : ""
        open()
    }

    modal: true
    z: 1200
    // Until the parent has a size the dialog keeps its largest width (a zero width makes the
    // button box's size depend on itself).
    width: (parent && parent.width > 40) ? Math.min(parent.width - 40, 420) : 420
    anchors.centerIn: parent
    title: Translations.t("update_available_title")
    standardButtons: Dialog.Close

    Connections {
        target: typeof appUpdater !== "undefined" ? appUpdater : null
        function onOperationFailed(errorKey) {
            appUpdateDialog.failureKey = errorKey
            appUpdateDialog.open()
        }
    }

    contentItem: Label {
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.textColor
        font.pixelSize: Theme.bodyFontSize
        text: appUpdateDialog.failureKey !== ""
              ? Translations.t(appUpdateDialog.failureKey)
              : Translations.t("update_available_message").arg(
                    typeof versionChecker !== "undefined" ? versionChecker.latestVersion : "")
    }
}
