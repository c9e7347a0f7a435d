import QtQuick
import appclient
import QtQuick.Controls

// Stand-in for the about dialog until the information pages land: name and version, closed by
// its own button.
Dialog {
    id: aboutDialog

    modal: true
    width: 360
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: parent ? Math.round((parent.height - height) / 2) : 0
    standardButtons: Dialog.Close

    Label {
        width: aboutDialog.availableWidth
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        color: Theme.textColor
        font.pixelSize: Theme.bodyFontSize
        text: (typeof appInfo !== "undefined" && appInfo)
              ? appInfo.name + "\nv" + appInfo.version : ""
    }
}
