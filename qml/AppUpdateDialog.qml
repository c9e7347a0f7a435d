import QtQuick
import appclient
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
    width: (parent && parent.width > 40) ? Math.min(parent.width - 40, 420) : 420
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: parent ? Math.round((parent.height - implicitHeight) / 2) : 0
    // Titled only while shown: a header sized while the dialog has no place yet sets off a
    // binding loop in the style's height.
    title: visible ? Translations.t("update_available_title") : ""

    Connections {
        target: typeof appUpdater !== "undefined" ? appUpdater : null
        function onOperationFailed(errorKey) {
            appUpdateDialog.failureKey = errorKey
            appUpdateDialog.open()
        }
    }

    standardButtons: Dialog.Close

    Label {
        width: appUpdateDialog.availableWidth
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
