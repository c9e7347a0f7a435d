import QtQuick
import QtTest
import appclient

// Every busy indicator of the interface, as drawn where the program shows one, stands out from
// what lies beneath it by 3:1 or more in both themes: judged on the window's pixels, so the
// surface, a dimmed row's opacity and a disabled button's fill all count, not only a property.
Item {
    id: root
    width: 480
    height: 560

    // TestCase itself is never visible: the items under test live on this stage.
    Item {
        id: stage
        anchors.fill: parent
    }

    TestCase {
        name: "BusyIndicators"
        when: windowShown

        // Each use on the surface it sits on in the program, busy.
        Component {
            id: loadingVeil
            Rectangle {
                anchors.fill: parent
                color: Theme.contentBackgroundColor
                PageLoadingOverlay {
                    anchors.fill: parent
                    coverWindow: false
                    active: true
                }
            }
        }
        Component {
            id: paymentCover
            Item {
                anchors.fill: parent
                PaymentOverlay {
                    open: true
                    paymentState: "waiting"
                    title: "Payment in progress"
                    orderNo: "202601010000000001"
                }
            }
        }
        Component {
            id: drawerAmount
            Rectangle {
                anchors.fill: parent
                color: Theme.surfaceColor
                DrawerAmountRow {
                    x: 20
                    y: 20
                    width: 300
                    label: "Total"
                    value: "$19.99"
                    busy: true
                }
            }
        }
        Component {
            id: uploadRow
            Rectangle {
                anchors.fill: parent
                color: Theme.surfaceColor
                UploadLogsRow {
                    width: 360
                    signedIn: true
                    uploading: true
                }
            }
        }
        Component {
            id: freeTime
            Rectangle {
                anchors.fill: parent
                color: Theme.contentBackgroundColor
                FreeTimeButton {
                    x: 20
                    y: 20
                    width: 360
                    height: 56
                    page: QtObject {
                        property bool active: true
                        property bool claimFreeInProgress: true
                        property bool connectionTransitionInProgress: false
                        function claimFreePlan() {}
                    }
                }
            }
        }
        Component {
            id: signInButton
            Rectangle {
                anchors.fill: parent
                color: Theme.authShellColor
                AuthPrimaryButton {
                    x: 20
                    y: 20
                    width: 360
                    height: 56
                    // A busy button is always a disabled one.
                    enabled: false
                    busy: true
                    busyText: "Signing in..."
                }
            }
        }

        function cleanup() {
            Theme.darkMode = false
        }

        // WCAG 2 contrast ratio of two opaque colours.
        function contrast(a, b) {
            function channel(c) {
                return c <= 0.03928 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4)
            }
            function luminance(c) {
                return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b)
            }
            const la = luminance(a)
            const lb = luminance(b)
            return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05)
        }

        function themedIndicatorsIn(item, found) {
            if (String(item).indexOf("AppBusyIndicator") === 0)
                found.push(item)
            for (let i = 0; i < item.children.length; ++i)
                themedIndicatorsIn(item.children[i], found)
            return found
        }

        // The strongest contrast in the indicator's box against its centre, the hole of its ring,
        // which shows what lies beneath.
        function strongestContrast(indicator) {
            const image = grabImage(root)
            const origin = indicator.mapToItem(root, 0, 0)
            const left = Math.ceil(origin.x)
            const top = Math.ceil(origin.y)
            const right = Math.floor(origin.x + indicator.width)
            const bottom = Math.floor(origin.y + indicator.height)
            const beneath = image.pixel(Math.floor(origin.x + indicator.width / 2),
                                        Math.floor(origin.y + indicator.height / 2))
            let best = 1
            for (let y = top; y < bottom; ++y) {
                for (let x = left; x < right; ++x)
                    best = Math.max(best, contrast(image.pixel(x, y), beneath))
            }
            return best
        }

        function test_indicatorStandsOut_data() {
            const uses = [
                { name: "loading veil", host: loadingVeil },
                { name: "payment cover", host: paymentCover },
                { name: "drawer amount", host: drawerAmount },
                { name: "upload logs row", host: uploadRow },
                { name: "free time claim", host: freeTime },
                { name: "sign-in button", host: signInButton }
            ]
            const rows = []
            for (const dark of [false, true]) {
                for (const use of uses)
                    rows.push({ tag: use.name + (dark ? ", dark" : ", light"), host: use.host, dark: dark })
            }
            return rows
        }

        function test_indicatorStandsOut(data) {
            Theme.darkMode = data.dark
            const host = createTemporaryObject(data.host, stage)
            verify(host)
            const indicators = themedIndicatorsIn(host, [])
            compare(indicators.length, 1, "the themed busy indicator")
            const indicator = indicators[0]
            tryVerify(function () { return indicator.visible && indicator.running
                                           && indicator.contentItem.opacity === 1 },
                      3000, "the indicator turns")
            // Its dots fill in turn: the strongest of some frames is a dot drawn in full.
            let ratio = 1
            for (let frame = 0; frame < 60 && ratio < 3; ++frame) {
                ratio = Math.max(ratio, strongestContrast(indicator))
                // A frame's time, so the dots move on. Not waitForRendering: Qt 6.4's test runner
                // records the window's frameSwapped on the render thread, racing its own list.
                wait(20)
            }
            verify(ratio >= 3, "against what lies beneath: " + ratio.toFixed(2) + ":1")

            // What is measured is the indicator: stopped, its box holds nothing that stands out.
            indicator.running = false
            tryCompare(indicator.contentItem, "opacity", 0)
            const still = strongestContrast(indicator)
            verify(still < 1.5, "the box without the indicator: " + still.toFixed(2) + ":1")
        }
    }
}
