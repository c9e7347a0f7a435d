import QtQuick

// Puts text on the clipboard, which QML has no object for: an invisible read-only edit whose
// whole text is selected and copied. It never takes the focus, so the control that asked keeps
// its ring.
TextEdit {
    width: 1
    height: 1
    opacity: 0
    readOnly: true
    activeFocusOnTab: false
    textFormat: TextEdit.PlainText

    function copyText(value) {
        text = value
        selectAll()
        copy()
    }
}
