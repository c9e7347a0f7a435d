import QtQuick
import QtQuick.Controls
import appclient

// A link the desktop could not open, to be opened by hand: what happened (`message`, when
// given), the address and "Copy Link". A view that follows its opener itself sets `address`;
// open() hands the address to the browser through a LinkOpener of its own and shows it here
// should nothing open it (at once, or when the desktop's opener ends), unless another address was
// handed on or clear() was called since.
Item {
    id: unopenedLink

    // The address to open by hand ("" when there is none: nothing shows).
    property string address: ""
    property string message: ""
    property bool linkCopied: false
    readonly property alias copyButton: copyButton
    property alias addressObjectName: addressText.objectName
    property alias copyButtonObjectName: copyButton.objectName
    // The address open() handed on last.
    property string opening: ""

    // True when the address went to the desktop's opener (its failure may still come).
    function open(link) {
        address = ""
        opening = link === undefined || link === null ? "" : String(link).trim()
        return opener.open(opening)
    }

    function clear() {
        opening = ""
        address = ""
    }

    visible: address !== ""
    implicitHeight: shown.implicitHeight

    onAddressChanged: linkCopied = false

    readonly property LinkOpener opener: LinkOpener {
        onNotOpened: function (link) {
            if (link === unopenedLink.opening && link !== "")
                unopenedLink.address = link
        }
    }

    ClipboardWriter {
        id: linkClipboard
    }

    Timer {
        id: linkCopiedTimer
        interval: 2000
        onTriggered: unopenedLink.linkCopied = false
    }

    Column {
        id: shown
        width: parent.width
        spacing: 18

        Text {
            visible: unopenedLink.message !== ""
            width: parent.width
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            lineHeight: 1.25
            color: Theme.mutedTextColor
            font.pixelSize: Theme.bodyFontSize
            text: unopenedLink.message
        }

        Text {
            id: addressText
            objectName: "unopenedAddress"
            width: parent.width
            // The address may come from a server's document: never markup.
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WrapAnywhere
            maximumLineCount: 4
            elide: Text.ElideRight
            color: Theme.textColor
            font.pixelSize: Theme.metaFontSize
            text: unopenedLink.address
        }

        Button {
            id: copyButton
            objectName: "copyLinkButton"
            width: parent.width
            height: 46
            hoverEnabled: true
            text: Translations.t(unopenedLink.linkCopied ? "copied" : "payment_link_copy")
            FocusRing {
                shown: copyButton.visualFocus
                controlRadius: Theme.menuItemRadius
            }
            Keys.onReturnPressed: copyButton.clicked()
            Keys.onEnterPressed: copyButton.clicked()
            background: Rectangle {
                radius: Theme.menuItemRadius
                color: (copyButton.pressed || copyButton.hovered) ? Theme.accentStrongColor
                                                                  : Theme.accentColor
            }
            contentItem: Text {
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
                color: Theme.darkMode ? "#0b1322" : "white"
                font.pixelSize: Theme.bodyFontSize
                font.weight: Theme.emphasisFontWeight
                text: copyButton.text
            }
            onClicked: {
                linkClipboard.copyText(unopenedLink.address)
                unopenedLink.linkCopied = true
                linkCopiedTimer.restart()
            }
        }
    }
}
