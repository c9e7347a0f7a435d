import QtQuick
import QtTest
import appclient

// The checkout drawer on its own: payment rows and their kinds, the points block, the coupon
// field's signals and Apply's label, the height cap with the submit button and the total in
// view, closing, and logos.
Item {
    id: root
    width: 420
    height: 860

    Item {
        id: host
        width: 400
        height: 600
    }

    Component {
        id: drawerComponent
        PlanCheckoutDrawer {
            parent: host
        }
    }

    TestCase {
        name: "PlanCheckoutDrawer"
        when: windowShown

        SignalSpy { id: paymentSpy; signalName: "paymentSelected" }
        SignalSpy { id: couponSpy; signalName: "couponApplyRequested" }
        SignalSpy { id: clearSpy; signalName: "errorClearRequested" }

        function init() {
            Translations.currentLanguage = "en"
            store.paymentMethods = []
        }

        function cleanup() {
            Translations.currentLanguage = "en"
            store.paymentMethods = []
            host.width = 400
            host.height = 600
        }

        function openDrawer(properties) {
            const drawer = createTemporaryObject(drawerComponent, root, properties || {})
            verify(drawer)
            for (const spy of [paymentSpy, couponSpy, clearSpy]) {
                spy.target = drawer
                spy.clear()
            }
            // Opened by the user's click on a plan.
            userTime.byClick(function () { drawer.open() })
            tryCompare(drawer, "opened", true)
            return drawer
        }

        function inDrawer(drawer, name) { return findChild(drawer.contentItem, name) }

        function test_paymentRows_data() {
            return [
                { tag: "English", language: "en", titles: ["WeChat Pay", "Alipay"], glyphs: ["W", "A", "¥"] },
                { tag: "Simplified Chinese", language: "zh", titles: ["微信支付", "支付宝"], glyphs: ["微", "支", "¥"] },
                { tag: "Traditional Chinese", language: "zh-Hant", titles: ["微信支付", "支付宝"], glyphs: ["微", "支", "¥"] }
            ]
        }

        function test_paymentRows(data) {
            Translations.currentLanguage = data.language
            store.paymentMethods = [
                { "id": 4, "platform": "WXPAY", "name": "Card" },
                { "id": 2, "platform": "alipay" },
                { "id": 9, "platform": "x", "name": "" }
            ]
            const drawer = openDrawer({ "selectedPaymentIndex": 1 })
            for (let i = 0; i < 3; ++i) {
                const row = inDrawer(drawer, "paymentRow-" + i)
                verify(row, "row " + i)
                if (i < data.titles.length)
                    compare(findChild(row, "paymentTitle").text,
                            i === 2 ? Translations.t("payment") : data.titles[i])
                compare(findChild(row, "paymentGlyph").text, data.glyphs[i])
                compare(row.selected, i === 1)
            }
            // The selected row reports itself again.
            mouseClick(inDrawer(drawer, "paymentRow-1"))
            mouseClick(inDrawer(drawer, "paymentRow-2"))
            compare(paymentSpy.count, 2)
            compare(paymentSpy.signalArguments[0][0], 1)
            compare(paymentSpy.signalArguments[1][0], 2)
        }

        function test_nameThatIsNotText() {
            store.paymentMethods = [{ "id": 5, "platform": "card", "name": 7 }]
            const drawer = openDrawer()
            const row = inDrawer(drawer, "paymentRow-0")
            compare(findChild(row, "paymentTitle").text, "7")
            compare(findChild(row, "paymentGlyph").text, "¥")
        }

        function test_pointsBlock_data() {
            return [
                { tag: "cost above balance", balance: 50, cost: 80, required: "-80 points", remaining: "0 points" },
                { tag: "two decimals", balance: 100, cost: 12.5, required: "-12.50 points", remaining: "87.50 points" },
                { tag: "near a whole number", balance: 3, cost: 2.9995, required: "-3 points", remaining: "0 points" },
                { tag: "cents exact", balance: 30.01, cost: 19.99, required: "-19.99 points", remaining: "10.02 points" }
            ]
        }

        function test_pointsBlock(data) {
            const drawer = openDrawer({ "pointsMode": true, "pointsBalance": data.balance,
                                        "pointsCost": data.cost })
            compare(inDrawer(drawer, "pointsRequiredValue").text, data.required)
            compare(inDrawer(drawer, "pointsRemainingValue").text, data.remaining)
            verify(inDrawer(drawer, "pointsBlock").visible)
            verify(!inDrawer(drawer, "priceBlock").visible)
            verify(!inDrawer(drawer, "couponRow").visible)
        }

        function test_couponSignals() {
            const drawer = openDrawer({ "canSubmit": true })
            const field = drawer.couponField
            field.forceActiveFocus()
            keyClick(Qt.Key_A)
            compare(clearSpy.count, 1)
            compare(field.text, "a")
            drawer.resetCoupon()
            compare(field.text, "")
            compare(clearSpy.count, 1)
            compare(couponSpy.count, 0)

            field.text = "   "
            compare(clearSpy.count, 1, "a change by the page is no edit")
            mouseClick(drawer.applyCouponButton)
            compare(couponSpy.count, 1)
            compare(couponSpy.signalArguments[0][0], "")
            field.text = "  WELCOME10 "
            mouseClick(drawer.applyCouponButton)
            compare(couponSpy.signalArguments[1][0], "WELCOME10")

            // Apply and submit wait while an action runs.
            drawer.actionInProgress = true
            verify(!drawer.applyCouponButton.enabled)
            verify(!drawer.submitButton.enabled)
            compare(drawer.submitButton.text, "Processing...")
        }

        function test_heightCapKeepsSubmitInView() {
            const methods = []
            for (let i = 0; i < 14; ++i)
                methods.push({ "id": i + 1, "platform": "card", "name": "Method " + i })
            store.paymentMethods = methods
            const drawer = openDrawer()
            verify(drawer.implicitHeight > 600)
            compare(drawer.height, 570)
            const button = drawer.submitButton
            const bottom = button.mapToItem(drawer.contentItem, 0, button.height).y
            verify(bottom <= drawer.contentItem.height + 0.5, "submit button inside the sheet")
            verify(drawer.checkoutScroll.height > 0)
            verify(drawer.checkoutScroll.interactive)

            // Opening again starts at the top of the details.
            drawer.checkoutScroll.contentY = 200
            drawer.close()
            tryCompare(drawer, "visible", false)
            userTime.byClick(function () { drawer.open() })
            tryCompare(drawer, "opened", true)
            compare(drawer.checkoutScroll.contentY, 0)
        }

        // Not draggable while its page is away, but Escape and a press outside still close it.
        function test_notInteractiveClosesOnEscapeAndPressOutside_data() {
            return [{ tag: "Escape", escape: true }, { tag: "press outside", escape: false }]
        }

        function test_notInteractiveClosesOnEscapeAndPressOutside(data) {
            store.paymentMethods = [{ "id": 2, "platform": "alipay", "name": "Alipay" }]
            const drawer = openDrawer({ "interactiveEnabled": false })
            verify(!drawer.interactive)
            const sheet = drawer.contentItem
            mouseDrag(sheet, sheet.width / 2, 10, 0, 300)
            wait(0)
            verify(drawer.opened)
            compare(drawer.position, 1)
            if (data.escape) {
                // Other test windows share the display: the keys go to the sheet's focus.
                sheet.forceActiveFocus()
                keyClick(Qt.Key_Escape)
            } else {
                verify(sheet.mapToItem(root, 0, 0).y > 20, "the sheet leaves room above it")
                mouseClick(root, root.width / 2, 10)
            }
            tryCompare(drawer, "visible", false)
        }

        function test_applyLabelFits_data() {
            return [{ tag: "en", language: "en" }, { tag: "zh", language: "zh" },
                    { tag: "zh-Hant", language: "zh-Hant" }]
        }

        function test_applyLabelFits(data) {
            Translations.currentLanguage = data.language
            const drawer = openDrawer({ "canSubmit": true })
            const label = inDrawer(drawer, "applyCouponLabel")
            compare(label.text, Translations.t("apply_coupon"))
            verify(!label.truncated, label.text + " cut to " + label.width)
            verify(drawer.applyCouponButton.width >= 110)
            verify(drawer.couponField.width > 100)
        }

        // In the smallest window, with a coupon applied and an error shown, the breakdown and
        // the total stay above the submit button and the error line is scrolled into view.
        function test_totalStaysInViewInTheSmallestWindow() {
            host.width = 360
            host.height = 560
            store.paymentMethods = [{ "id": 2, "platform": "alipay", "name": "Alipay" },
                                    { "id": 3, "platform": "wechat", "name": "WeChat" },
                                    { "id": 4, "platform": "crypto", "name": "USDT" }]
            const drawer = openDrawer({ "canSubmit": true, "displayedOriginalPrice": 59.97,
                                        "displayedPlanDiscount": 6, "displayedDiscount": 5.39,
                                        "displayedAmount": 48.58, "hasBreakdownRows": true })
            const sheet = drawer.contentItem
            verify(drawer.height <= 560 * 0.95 + 0.5)
            verify(drawer.checkoutScroll.contentHeight > drawer.checkoutScroll.height, "details scroll")
            const total = inDrawer(drawer, "totalRow")
            const top = total.mapToItem(sheet, 0, 0).y
            verify(top >= drawer.checkoutScroll.y + drawer.checkoutScroll.height, "below the details")
            verify(top + total.height <= drawer.submitButton.y, "above the submit button")
            compare(inDrawer(drawer, "totalValue").text, "¥48.58")
            drawer.errorMessage = "Invalid coupon code"
            const error = inDrawer(drawer, "drawerErrorText")
            tryVerify(function () {
                const y = error.mapToItem(drawer.checkoutScroll, 0, 0).y
                return y >= 0 && y + error.height <= drawer.checkoutScroll.height
            }, 3000, "the error line in view")
        }

        function test_onlyBuiltInLogos_data() {
            return [
                { tag: "remote image", url: "https://cdn.test/a.png", source: "", glyph: true },
                { tag: "file", url: "file:///etc/passwd", source: "", glyph: true },
                { tag: "built-in", url: "qrc:/payment/alipay.png", source: "qrc:/payment/alipay.png", glyph: false }
            ]
        }

        function test_onlyBuiltInLogos(data) {
            store.paymentMethods = [{ "id": 2, "platform": "alipay", "name": "Alipay", "icon_url": data.url }]
            const drawer = openDrawer()
            const row = inDrawer(drawer, "paymentRow-0")
            const logo = findChild(row, "paymentLogo")
            compare(String(logo.source), data.source)
            tryCompare(findChild(row, "paymentGlyph"), "visible", data.glyph)
        }

        function test_moneyBlock() {
            const drawer = openDrawer({ "displayedOriginalPrice": 53.97, "displayedDiscount": 5.4,
                                        "displayedAmount": 48.57, "hasBreakdownRows": true,
                                        "errorMessage": "<b>x</b>" })
            compare(inDrawer(drawer, "totalValue").text, "¥48.57")
            verify(inDrawer(drawer, "subtotalRow").visible)
            verify(inDrawer(drawer, "discountRow").visible)
            const error = inDrawer(drawer, "drawerErrorText")
            compare(error.text, "<b>x</b>")
            compare(error.textFormat, Text.PlainText)
            drawer.hasBreakdownRows = false
            drawer.displayedDiscount = 0
            verify(!inDrawer(drawer, "subtotalRow").visible)
            verify(!inDrawer(drawer, "discountRow").visible)
        }
    }
}
