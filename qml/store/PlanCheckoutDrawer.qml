import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Window
import appclient
import "storeModel.js" as StoreModel

// The bottom sheet in which a purchase is reviewed: in money mode the payment methods, a coupon
// and the price breakdown; in points mode the balance, the cost and what remains. It keeps no
// order state: it shows what its page binds and reports the user's choices as signals.
Drawer {
    id: drawer

    property bool pointsMode: false
    property bool couponEnabled: true
    property string planTitle: Translations.t("purchase")
    property string planSubtitle: ""
    property int selectedPaymentIndex: -1
    property bool previewLoading: false
    property bool actionInProgress: false
    property string errorMessage: ""
    property string currencySymbol: "¥"
    property real displayedOriginalPrice: 0
    property real displayedDiscount: 0
    property real displayedPlanDiscount: 0
    property real displayedFee: 0
    property real displayedAmount: 0
    property bool hasBreakdownRows: false
    property real pointsBalance: 0
    property real pointsCost: 0
    property bool canSubmit: false
    property bool interactiveEnabled: true
    property string actionText: Translations.t("purchase")
    property string processingText: Translations.t("processing")

    readonly property int rowRadius: Theme.menuItemRadius
    readonly property int rowHeight: 64
    readonly property int controlHeight: 44
    readonly property int sectionTitleSize: Theme.emphasisFontSize
    readonly property int bodySize: Theme.bodyFontSize
    readonly property int metaSize: Theme.metaFontSize
    readonly property int sheetRadius: 22
    readonly property color onAccentColor: Theme.darkMode ? "#0b1322" : "white"

    readonly property alias checkoutScroll: checkoutScroll
    readonly property alias couponField: couponField
    readonly property alias applyCouponButton: applyCouponButton
    readonly property alias submitButton: submitButton

    signal paymentSelected(int index)
    signal couponApplyRequested(string coupon)
    signal errorClearRequested()
    signal submitRequested()

    function resetCoupon() { couponField.clear() }

    // A new error line is scrolled into view once the details have been laid out with it.
    property bool errorScrollPending: false
    onErrorMessageChanged: {
        errorScrollPending = errorMessage !== ""
        if (errorScrollPending && drawerErrorText.visible)
            scrollErrorIntoView()
    }
    function scrollErrorIntoView() {
        errorScrollPending = false
        const top = drawerErrorText.y
        const bottom = top + drawerErrorText.height
        const lowest = Math.max(0, checkoutScroll.contentHeight - checkoutScroll.height)
        if (top < checkoutScroll.contentY)
            checkoutScroll.contentY = Math.max(0, top - 4)
        else if (bottom > checkoutScroll.contentY + checkoutScroll.height)
            checkoutScroll.contentY = Math.min(lowest, bottom + 4 - checkoutScroll.height)
    }

    function priceLabel(value) { return StoreModel.formatMoney(currencySymbol, value) }
    function formatStoreNumber(value) { return StoreModel.formatStoreNumber(value) }
    function pointsLabel(value) { return formatStoreNumber(value) + " " + Translations.t("points_unit") }
    function rowBackground(active, hovered, pressed) {
        return active ? Theme.activeBackgroundColor
                      : (hovered || pressed) ? Theme.hoverBackgroundColor : "transparent"
    }
    function paymentMethodAt(index) { return index >= 0 ? store.getPaymentMethod(index) : ({}) }
    function paymentKey(method) { return StoreModel.paymentKey(method) }
    function paymentTitle(method, index) {
        const names = store.paymentMethodNames
        return StoreModel.paymentTitle(method, index >= 0 && index < names.length ? names[index] : "",
                                       Translations.isChineseLanguage(), Translations.t("payment"))
    }
    function paymentGlyph(method) {
        return StoreModel.paymentGlyph(method, Translations.isChineseLanguage())
    }

    edge: Qt.BottomEdge
    modal: true
    focus: true
    dragMargin: 0
    interactive: interactiveEnabled && opened && !checkoutScroll.dragging
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: parent ? parent.width : implicitWidth
    height: parent ? Math.min(implicitHeight, parent.height * 0.95) : implicitHeight
    // Each side named: the style's drawer sets its own edge paddings, which win over `padding`.
    leftPadding: 16
    rightPadding: 16
    topPadding: 16
    bottomPadding: 16

    onAboutToShow: checkoutScroll.contentY = 0

    // Rounded top corners only: the square filler covers the bottom ones.
    background: Item {
        // The toolkit lets neither Escape nor a press outside close a drawer that cannot be
        // dragged, and its overlay keeps presses on the dimmer from any item there. A press
        // above the sheet (all that lies outside a bottom sheet) reaches this area, which is the
        // sheet's own, and closes it whatever interactiveEnabled says; Escape: the sheet's keys.
        MouseArea {
            objectName: "pressOutsideArea"
            anchors.bottom: parent.top
            x: -Window.width
            width: 3 * Window.width
            height: Window.height
            enabled: drawer.opened && !drawer.interactive
            onPressed: drawer.close()
        }
        Rectangle {
            anchors.fill: parent
            radius: drawer.sheetRadius
            color: Theme.surfaceColor
        }
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: Math.max(0, parent.height - drawer.sheetRadius)
            color: Theme.surfaceColor
        }
    }

    contentItem: Item {
        id: sheet
        focus: true
        Keys.onEscapePressed: drawer.close()

        // The sheet holds the keyboard while open, from its first payment method on; Tab
        // scrolls each control of the details into view.
        FocusTrap { popup: drawer }
        FocusInView { flickable: checkoutScroll }
        // The money breakdown and the total stay in view above the submit button; only the
        // details above them shrink and scroll when the sheet is capped.
        readonly property real bottomHeight: (priceBlock.visible ? 14 + priceBlock.implicitHeight : 0)
                                             + 4 + submitButton.height
        implicitHeight: topBlock.implicitHeight + 14 + checkoutContent.implicitHeight + bottomHeight

        Column {
            id: topBlock
            width: sheet.width
            spacing: 14

            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 44
                height: 5
                radius: 3
                color: Theme.dividerColor
            }

            Column {
                width: parent.width
                spacing: 2

                Text {
                    objectName: "drawerPlanTitle"
                    width: parent.width
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.textColor
                    font.pixelSize: drawer.sectionTitleSize
                    font.weight: Theme.emphasisFontWeight
                    text: drawer.planTitle
                }
                Text {
                    objectName: "drawerPlanSubtitle"
                    width: parent.width
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: Theme.mutedTextColor
                    font.pixelSize: drawer.bodySize
                    text: drawer.planSubtitle
                }
            }

            Rectangle {
                width: parent.width
                height: 1
                color: Theme.dividerColor
            }
        }

        Flickable {
            id: checkoutScroll
            objectName: "checkoutScroll"
            y: topBlock.height + 14
            width: sheet.width
            height: Math.max(0, sheet.height - y - sheet.bottomHeight)
            clip: true
            contentWidth: width
            contentHeight: checkoutContent.implicitHeight
            boundsBehavior: Flickable.DragOverBounds
            interactive: contentHeight > height
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            Column {
                id: checkoutContent
                width: checkoutScroll.width
                spacing: 14
                onPositioningComplete: if (drawer.errorScrollPending && drawerErrorText.visible)
                                           drawer.scrollErrorIntoView()

                Text {
                    visible: !drawer.pointsMode
                    x: 4
                    textFormat: Text.PlainText
                    color: Theme.textColor
                    font.pixelSize: drawer.sectionTitleSize
                    font.weight: Theme.emphasisFontWeight
                    text: Translations.t("payment")
                }

                Column {
                    visible: !drawer.pointsMode
                    width: parent.width
                    spacing: 4

                    Repeater {
                        model: drawer.pointsMode ? [] : store.paymentMethodNames
                        delegate: PaymentMethodRow {
                            id: methodRow
                            required property int index
                            objectName: "paymentRow-" + methodRow.index
                            width: checkoutContent.width
                            height: drawer.rowHeight
                            radius: drawer.rowRadius
                            method: drawer.paymentMethodAt(methodRow.index)
                            title: drawer.paymentTitle(methodRow.method, methodRow.index)
                            glyph: drawer.paymentGlyph(methodRow.method)
                            logo: StoreModel.builtInLogo(methodRow.method.icon_url)
                            selected: methodRow.index === drawer.selectedPaymentIndex
                            bodySize: drawer.bodySize
                            fill: drawer.rowBackground(methodRow.selected, methodRow.hovered,
                                                       methodRow.pressed)
                            onClicked: drawer.paymentSelected(methodRow.index)
                        }
                    }
                }

                Rectangle {
                    visible: !drawer.pointsMode
                    width: parent.width
                    height: 1
                    color: Theme.dividerColor
                }

                Text {
                    id: drawerErrorText
                    objectName: "drawerErrorText"
                    visible: drawer.errorMessage !== ""
                    x: 4
                    width: parent.width - 8
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    color: Theme.dangerColor
                    font.pixelSize: drawer.metaSize
                    text: drawer.errorMessage
                }

                RowLayout {
                    objectName: "couponRow"
                    visible: !drawer.pointsMode && drawer.couponEnabled
                    width: parent.width
                    spacing: 10

                    TextField {
                        id: couponField
                        objectName: "couponField"
                        Layout.fillWidth: true
                        Layout.preferredHeight: drawer.controlHeight
                        leftPadding: 14
                        rightPadding: 14
                        verticalAlignment: TextInput.AlignVCenter
                        selectByMouse: true
                        placeholderText: Translations.t("enter_coupon")
                        placeholderTextColor: Theme.mutedTextColor
                        color: Theme.textColor
                        font.pixelSize: drawer.bodySize
                        background: Rectangle {
                            radius: drawer.rowRadius
                            color: couponField.activeFocus ? Theme.activeBackgroundColor
                                                           : Theme.hoverBackgroundColor
                            border.width: couponField.activeFocus ? Theme.focusRingWidth : 0
                            border.color: Theme.focusRingColor
                            Behavior on color { ColorAnimation { duration: 120 } }
                        }
                        // Return applies the coupon, as the button beside does.
                        onAccepted: if (applyCouponButton.enabled) applyCouponButton.clicked()
                        onTextEdited: drawer.errorClearRequested()
                    }

                    Button {
                        id: applyCouponButton
                        objectName: "applyCouponButton"
                        // 110 wide, or as wide as its label needs in the language in force.
                        Layout.preferredWidth: Math.max(110, applyCouponLabel.implicitWidth + leftPadding
                                                             + rightPadding)
                        Layout.preferredHeight: drawer.controlHeight
                        leftPadding: 12
                        rightPadding: 12
                        enabled: drawer.canSubmit && !drawer.previewLoading && !drawer.actionInProgress
                        hoverEnabled: enabled
                        background: Rectangle {
                            radius: drawer.rowRadius
                            color: applyCouponButton.enabled
                                   ? drawer.rowBackground(false, applyCouponButton.hovered,
                                                          applyCouponButton.pressed)
                                   : "transparent"
                        }
                        contentItem: Text {
                            id: applyCouponLabel
                            objectName: "applyCouponLabel"
                            textFormat: Text.PlainText
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                            elide: Text.ElideRight
                            font.pixelSize: drawer.bodySize
                            font.weight: Theme.emphasisFontWeight
                            color: applyCouponButton.enabled ? Theme.accentColor : Theme.subtleTextColor
                            text: Translations.t("apply_coupon")
                        }
                        HoverHandler {
                            cursorShape: applyCouponButton.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                        }
                        FocusRing {
                            shown: applyCouponButton.visualFocus
                            controlRadius: drawer.rowRadius
                            // Inside the button: the details clip at their edges.
                            offset: -Theme.focusRingWidth
                        }
                        Keys.onReturnPressed: if (applyCouponButton.enabled) applyCouponButton.clicked()
                        Keys.onEnterPressed: if (applyCouponButton.enabled) applyCouponButton.clicked()
                        onClicked: drawer.couponApplyRequested(couponField.text.trim())
                    }
                }

                Column {
                    objectName: "pointsBlock"
                    visible: drawer.pointsMode
                    x: 4
                    width: parent.width - 8
                    spacing: 6

                    Text {
                        textFormat: Text.PlainText
                        color: Theme.textColor
                        font.pixelSize: drawer.sectionTitleSize
                        font.weight: Theme.emphasisFontWeight
                        text: Translations.t("reward_points")
                    }
                    DrawerAmountRow {
                        width: parent.width
                        labelSize: drawer.metaSize
                        label: Translations.t("points_balance")
                        valueName: "pointsBalanceValue"
                        value: drawer.pointsLabel(drawer.pointsBalance)
                    }
                    DrawerAmountRow {
                        width: parent.width
                        labelSize: drawer.metaSize
                        label: Translations.t("points_required")
                        valueName: "pointsRequiredValue"
                        value: "-" + drawer.pointsLabel(drawer.pointsCost)
                        valueColor: Theme.successColor
                    }
                    DrawerRule { width: parent.width }
                    DrawerAmountRow {
                        width: parent.width
                        labelSize: drawer.bodySize
                        valueSize: drawer.sectionTitleSize
                        valueWeight: Theme.strongFontWeight
                        busy: drawer.previewLoading
                        label: Translations.t("points_remaining")
                        valueName: "pointsRemainingValue"
                        value: drawer.pointsLabel(StoreModel.remainingPoints(drawer.pointsBalance,
                                                                             drawer.pointsCost))
                    }
                }
            }
        }

        Column {
            id: priceBlock
            objectName: "priceBlock"
            visible: !drawer.pointsMode
            x: 4
            y: submitButton.y - 4 - height
            width: sheet.width - 8
            spacing: 4

            DrawerAmountRow {
                objectName: "subtotalRow"
                visible: drawer.hasBreakdownRows
                width: parent.width
                labelSize: drawer.metaSize
                label: Translations.t("checkout_subtotal")
                valueName: "subtotalValue"
                value: drawer.priceLabel(drawer.displayedOriginalPrice)
            }
            DrawerAmountRow {
                objectName: "planDiscountRow"
                visible: drawer.displayedPlanDiscount > 0
                width: parent.width
                labelSize: drawer.metaSize
                label: Translations.t("checkout_plan_discount")
                valueName: "planDiscountValue"
                value: "-" + drawer.priceLabel(drawer.displayedPlanDiscount)
                valueColor: Theme.successColor
            }
            DrawerAmountRow {
                objectName: "discountRow"
                visible: drawer.displayedDiscount > 0
                width: parent.width
                labelSize: drawer.metaSize
                label: Translations.t("checkout_coupon_discount")
                valueName: "discountValue"
                value: "-" + drawer.priceLabel(drawer.displayedDiscount)
                valueColor: Theme.successColor
            }
            DrawerAmountRow {
                objectName: "feeRow"
                visible: drawer.displayedFee > 0
                width: parent.width
                labelSize: drawer.metaSize
                label: Translations.t("checkout_payment_fee")
                valueName: "feeValue"
                value: "+" + drawer.priceLabel(drawer.displayedFee)
            }
            DrawerRule {
                visible: drawer.hasBreakdownRows
                width: parent.width
            }
            DrawerAmountRow {
                objectName: "totalRow"
                width: parent.width
                labelSize: drawer.bodySize
                valueSize: drawer.sectionTitleSize
                valueWeight: Theme.strongFontWeight
                valueColor: drawer.hasBreakdownRows ? Theme.successColor : Theme.textColor
                busy: drawer.previewLoading
                label: Translations.t("total")
                valueName: "totalValue"
                value: drawer.priceLabel(drawer.displayedAmount)
            }
        }

        Button {
            id: submitButton
            objectName: "submitButton"
            anchors.bottom: parent.bottom
            width: sheet.width
            height: 48
            enabled: drawer.canSubmit && !drawer.actionInProgress
            hoverEnabled: enabled
            text: drawer.actionInProgress ? drawer.processingText : drawer.actionText
            background: Rectangle {
                radius: drawer.rowRadius
                color: !submitButton.enabled ? Theme.hoverBackgroundColor
                     : (submitButton.pressed || submitButton.hovered) ? Theme.accentStrongColor
                     : Theme.accentColor
                Behavior on color { ColorAnimation { duration: 120 } }
            }
            contentItem: Text {
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
                font.pixelSize: drawer.sectionTitleSize
                font.weight: Theme.emphasisFontWeight
                color: submitButton.enabled ? drawer.onAccentColor : Theme.subtleTextColor
                text: submitButton.text
            }
            HoverHandler {
                cursorShape: submitButton.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
            }
            FocusRing {
                shown: submitButton.visualFocus
                controlRadius: drawer.rowRadius
            }
            Keys.onReturnPressed: if (submitButton.enabled) submitButton.clicked()
            Keys.onEnterPressed: if (submitButton.enabled) submitButton.clicked()
            onClicked: drawer.submitRequested()
        }
    }
}
