import QtQuick
import "../webLinks.js" as WebLinks

// A view's way to the browser: hands web addresses to the program's `urlOpener` and says when one
// was not opened, at once (not a web address, nothing on the desktop to open it with) or later,
// when the desktop's opener ends with an error (an xdg-open that found no browser).
QtObject {
    id: linkOpener

    // Emitted for each address of open() that did not reach a browser, during open() or later.
    signal notOpened(string address)

    // The requests of this opener still running: request number → address.
    property var running: ({})

    // True when the address went to the desktop's opener (its failure may still come).
    function open(address) {
        const text = address === undefined || address === null ? "" : String(address).trim()
        const request = WebLinks.isWebAddress(text) ? urlOpener.open(text) : 0
        if (request === 0) {
            notOpened(text)
            return false
        }
        running[request] = text
        return true
    }

    property Connections outcomes: Connections {
        target: urlOpener
        function onFinished(request, opened) {
            const address = linkOpener.running[request]
            if (address === undefined)
                return
            delete linkOpener.running[request]
            if (!opened)
                linkOpener.notOpened(address)
        }
    }
}
