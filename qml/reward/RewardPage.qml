import QtQuick
import QtQuick.Controls
import QtQuick.Window
import appclient
import "../store/storeModel.js" as StoreModel
import "rewardModel.js" as RewardModel

// Rewards: the invite code with a copy action, the points balance with one redeem option (one
// unit of the first plan on offer, paid with points through the checkout drawer) and how
// invitations pay. Signed out it shows placeholders and sends the user to the sign-in view.
Item {
    id: rewardPage

    // ---- Host ----------------------------------------------------------------------------------
    property bool active: false
    signal loginRequested()
    signal openStoreRequested()

    // ---- Layout constants ----------------------------------------------------------------------
    readonly property int sectionSpacing: 16
    readonly property int rowRadius: Theme.menuItemRadius
    readonly property int rowHeight: 56
    readonly property int controlHeight: 48
    readonly property int sectionTitleSize: Theme.emphasisFontSize
    readonly property int bodySize: Theme.bodyFontSize
    readonly property int metaSize: Theme.metaFontSize

    // ---- State ---------------------------------------------------------------------------------
    property bool rewardPageReady: false
    property int catalogRevision: 0
    readonly property int purchaseEligibilityRevision: store.purchaseEligibilityRevision
    property bool inviteCopied: false
    property bool redeemBalanceInsufficient: false
    property bool redeemBalanceUnavailable: false
    property bool redeemCheckoutInProgress: false
    property bool manualRefreshInProgress: false
    property bool userInfoRequested: false
    property string redeemDrawerErrorMessage: ""
    // The balance order this page checked out; only its completion counts.
    property string redeemOrderNo: ""
    readonly property string inviteCode: auth.userReferCode
    readonly property real rewardPointsValue: auth.userBalance
    readonly property var rewardStorePlan: {
        catalogRevision
        purchaseEligibilityRevision
        const plans = store.purchasablePlans()
        return plans.length > 0 ? plans[0] : {}
    }
    // A plan is on offer only when the store can price one unit of it.
    readonly property bool rewardStorePlanReady: {
        catalogRevision
        purchaseEligibilityRevision
        const id = StoreModel.planIdOf(rewardStorePlan)
        return id > 0 && store.supportsPlanQuantity(id, 1)
    }
    readonly property real rewardStorePlanCost: StoreModel.numberOr(rewardStorePlan.unit_price, 0)
    readonly property string unavailablePlanText: !store.hasStoreData ? Translations.t("loading")
        : !store.hasPurchaseEligibility ? Translations.t("store_plan_verification_required")
        : Translations.t("store_plan_unavailable")
    property var redeemPlanSnapshot: ({})
    property string redeemPlanSignature: ""
    readonly property real redeemPlanCost: StoreModel.numberOr(redeemPlanSnapshot.unit_price, 0)
    readonly property bool redeemPlanValid: {
        catalogRevision
        purchaseEligibilityRevision
        const id = StoreModel.planIdOf(redeemPlanSnapshot)
        return auth.isLoggedIn && id > 0 && store.canPurchasePlan(id) && store.supportsPlanQuantity(id, 1)
                && catalogPlanSignature(id) === redeemPlanSignature
    }
    readonly property var redeemOptions: [{
        "label": !auth.isLoggedIn ? Translations.t("points_placeholder")
               : rewardStorePlanReady ? planOptionTitle(1, rewardStorePlan.unit_time, Translations.currentLanguage)
               : unavailablePlanText,
        // Without a plan the row says why once, across its width, and shows no cost.
        "cost": !auth.isLoggedIn ? Translations.t("points_placeholder")
              : rewardStorePlanReady ? formatPointCost(rewardStorePlanCost)
              : ""
    }]

    readonly property alias rewardScroll: rewardScroll
    readonly property alias redeemCheckoutDrawer: redeemCheckoutDrawer
    readonly property alias redeemButton: redeemButton
    readonly property alias inviteActionButton: inviteActionButton
    readonly property alias clipboardProxy: clipboardProxy
    readonly property alias redeemFlash: redeemFlash
    readonly property alias copiedResetTimer: copiedResetTimer
    readonly property alias redeemBalanceResetTimer: redeemBalanceResetTimer
    readonly property alias rewardPullToRefresh: rewardPullToRefresh

    // ---- Texts ---------------------------------------------------------------------------------

    function isChineseLanguageCode(language) {
        return RewardModel.isChineseLanguageCode(language || Translations.currentLanguage || "")
    }
    function planDurationLabel(rawUnitTime, language) {
        return RewardModel.planDurationLabel(rawUnitTime, isChineseLanguageCode(language))
    }
    function planQuantityLabel(quantity, rawUnitTime, language) {
        return RewardModel.planQuantityLabel(quantity, rawUnitTime, isChineseLanguageCode(language))
    }
    function planOptionTitle(quantity, rawUnitTime, language) {
        return RewardModel.planOptionTitle(quantity, rawUnitTime, isChineseLanguageCode(language),
                                           Translations.t("plan_month_card"))
    }
    function formatStoreNumber(value) { return StoreModel.formatStoreNumber(value) }
    function formatPointCost(value) { return formatStoreNumber(value) + " " + Translations.t("points_unit") }

    function catalogPlanSignature(planId) {
        const count = store.subscriptionNames.length
        for (let i = 0; i < count; ++i) {
            const plan = store.getSubscription(i)
            if (StoreModel.planIdOf(plan) === planId)
                return StoreModel.planSignatureOf(plan)
        }
        return ""
    }

    function showRedeemFlash(success, title, message) {
        if (success)
            redeemFlash.showSuccess(title, message)
        else
            redeemFlash.showError(title, message)
    }

    // ---- Loading -------------------------------------------------------------------------------

    function refreshRewardStorePlan(force) {
        if (!auth.isLoggedIn)
            return
        if (force === true)
            store.refreshStoreData()
        else
            store.ensureStoreData()
    }

    function ensureRewardDataLoaded() {
        if (!auth.isLoggedIn)
            return
        if (!store.hasPurchaseEligibility)
            subscribeHandler.ensureNodesLoaded()
        if (!userInfoRequested) {
            userInfoRequested = true
            auth.refreshUserInfo()
        }
        refreshRewardStorePlan(false)
    }

    function manualRefreshRewards() {
        if (!auth.isLoggedIn || manualRefreshInProgress)
            return
        manualRefreshInProgress = true
        userInfoRequested = true
        Qt.callLater(function () {
            if (!rewardPage.manualRefreshInProgress)
                return
            auth.refreshUserInfo()
            subscribeHandler.fetchNodes()
            rewardPage.refreshRewardStorePlan(true)
        })
    }

    // ---- Actions -------------------------------------------------------------------------------

    function copyInviteCode() {
        if (inviteCode === "")
            return
        clipboardProxy.copyText(inviteCode)
        inviteCopied = true
        copiedResetTimer.restart()
    }

    function failRedeemBefore(messageKey) {
        showRedeemFlash(false, Translations.t("reward_redeem_failed_title"), Translations.t(messageKey))
    }

    function redeemSelectedPlan() {
        if (redeemCheckoutInProgress || redeemCheckoutDrawer.opened)
            return
        if (!auth.isLoggedIn) {
            loginRequested()
            return
        }
        const id = StoreModel.planIdOf(rewardStorePlan)
        if (id <= 0) {
            refreshRewardStorePlan(false)
            if (!store.hasPurchaseEligibility)
                subscribeHandler.ensureNodesLoaded()
            showRedeemFlash(false, Translations.t("reward_redeem_failed_title"), unavailablePlanText)
            return
        }
        if (!store.canPurchasePlan(id) || !store.supportsPlanQuantity(id, 1)) {
            failRedeemBefore("store_plan_unavailable")
            return
        }
        if (rewardPointsValue < rewardStorePlanCost) {
            redeemBalanceInsufficient = true
            failRedeemBefore("balance_insufficient")
            redeemBalanceResetTimer.restart()
            return
        }
        if (!store.hasBalancePaymentMethod) {
            redeemBalanceUnavailable = true
            failRedeemBefore("balance_payment_unavailable")
            redeemBalanceResetTimer.restart()
            return
        }
        redeemDrawerErrorMessage = ""
        redeemPlanSnapshot = rewardStorePlan
        redeemPlanSignature = catalogPlanSignature(id)
        redeemCheckoutDrawer.open()
    }

    function submitRedemption() {
        if (!active || redeemCheckoutInProgress)
            return
        if (!redeemPlanValid || rewardPointsValue < redeemPlanCost || !store.hasBalancePaymentMethod) {
            validateRedeemSelection()
            return
        }
        redeemCheckoutInProgress = true
        redeemOrderNo = ""
        if (!store.createBalanceOrder(StoreModel.planIdOf(redeemPlanSnapshot), 1))
            redeemCheckoutInProgress = false
    }

    function validateRedeemSelection() {
        if (redeemCheckoutInProgress || StoreModel.planIdOf(redeemPlanSnapshot) <= 0 || redeemPlanValid)
            return
        const wasOpen = redeemCheckoutDrawer.opened
        redeemCheckoutDrawer.close()
        redeemPlanSnapshot = {}
        redeemPlanSignature = ""
        if (wasOpen && active)
            failRedeemBefore(store.hasPurchaseEligibility ? "store_plan_unavailable"
                                                          : "store_plan_verification_required")
    }

    function handleOperationFailed(error) {
        manualRefreshInProgress = false
        const key = Translations.errorKey(error)
        if (key === "error_timeout" || key === "error_connection") {
            redeemCheckoutInProgress = false
            redeemDrawerErrorMessage = ""
            redeemCheckoutDrawer.close()
            if (active)
                showRedeemFlash(false, Translations.t("error_connection_restart_title"),
                                Translations.t("error_connection_restart_message"))
            return
        }
        const redeeming = redeemCheckoutInProgress
        if (!redeeming && !redeemCheckoutDrawer.opened)
            return
        redeemCheckoutInProgress = false
        if (key === "error_auth_expired") {
            redeemDrawerErrorMessage = ""
            redeemCheckoutDrawer.close()
            showRedeemFlash(false, Translations.t("error_auth_expired_title"),
                            Translations.t("error_auth_expired"))
            return
        }
        redeemDrawerErrorMessage = Translations.translateError(error)
        // Only a redemption that failed says so; a failure of another store call while the
        // drawer is open shows in the drawer alone.
        if (redeeming)
            showRedeemFlash(false, Translations.t("reward_redeem_failed_title"), redeemDrawerErrorMessage)
    }

    // ---- Lifecycle -----------------------------------------------------------------------------

    Component.onCompleted: {
        rewardPageReady = true
        if (active)
            ensureRewardDataLoaded()
    }

    onActiveChanged: {
        if (active)
            ensureRewardDataLoaded()
        else
            redeemCheckoutDrawer.close()
    }

    onPurchaseEligibilityRevisionChanged: if (rewardPageReady) validateRedeemSelection()

    Connections {
        target: auth
        function onLoginSucceeded() { rewardPage.sessionStarted() }
        function onSessionRestored() { rewardPage.sessionStarted() }
        function onIsLoggedInChanged() {
            if (auth.isLoggedIn)
                return
            redeemCheckoutDrawer.close()
            rewardPage.redeemPlanSnapshot = {}
            rewardPage.redeemPlanSignature = ""
            rewardPage.redeemCheckoutInProgress = false
            rewardPage.manualRefreshInProgress = false
            rewardPage.userInfoRequested = false
        }
    }

    function sessionStarted() {
        manualRefreshInProgress = false
        userInfoRequested = false
        if (active)
            ensureRewardDataLoaded()
    }

    Connections {
        target: store
        function onSubscriptionsChanged() {
            rewardPage.catalogRevision += 1
            rewardPage.manualRefreshInProgress = false
            rewardPage.validateRedeemSelection()
        }
        function onPaymentMethodsChanged() { rewardPage.manualRefreshInProgress = false }
        // A load already running when the refresh asked may cover only the site configuration:
        // its end is announced by this alone.
        function onStoreDataChanged() { rewardPage.manualRefreshInProgress = false }
        function onOrderCreated(orderNo) {
            if (!rewardPage.redeemCheckoutInProgress)
                return
            rewardPage.redeemOrderNo = orderNo
            store.checkoutOrder(orderNo)
        }
        function onBalanceCheckoutCompleted(orderNo) {
            if (!rewardPage.redeemCheckoutInProgress || orderNo !== rewardPage.redeemOrderNo)
                return
            rewardPage.redeemCheckoutInProgress = false
            rewardPage.redeemDrawerErrorMessage = ""
            redeemCheckoutDrawer.close()
            rewardPage.showRedeemFlash(true, Translations.t("reward_redeem_success_title"),
                                       Translations.t("reward_redeem_success_message"))
            auth.refreshUserInfo()
            subscribeHandler.fetchNodes()
        }
        // A points redemption never opens a payment page: a reply with a link ends it as failed.
        function onCheckoutReady(checkoutUrl, checkoutType, payUrl, qrCode, urlScheme) {
            if (!rewardPage.redeemCheckoutInProgress)
                return
            rewardPage.redeemCheckoutInProgress = false
            rewardPage.redeemDrawerErrorMessage = Translations.t("payment_failed_message")
            rewardPage.showRedeemFlash(false, Translations.t("reward_redeem_failed_title"),
                                       rewardPage.redeemDrawerErrorMessage)
        }
        function onOperationFailed(error) { rewardPage.handleOperationFailed(error) }
    }

    Timer {
        id: copiedResetTimer
        interval: 1600
        onTriggered: rewardPage.inviteCopied = false
    }

    Timer {
        id: redeemBalanceResetTimer
        interval: 1600
        onTriggered: {
            rewardPage.redeemBalanceInsufficient = false
            rewardPage.redeemBalanceUnavailable = false
        }
    }

    // ---- View ----------------------------------------------------------------------------------

    component RewardTitle: Text {
        x: 4
        textFormat: Text.PlainText
        color: Theme.textColor
        font.pixelSize: rewardPage.sectionTitleSize
        font.weight: Theme.emphasisFontWeight
    }

    ClipboardWriter {
        id: clipboardProxy
        objectName: "clipboardProxy"
    }

    Item {
        anchors.fill: parent
        clip: true

        // Tab brings each action into view.
        FocusInView { flickable: rewardScroll }

        Flickable {
            id: rewardScroll
            objectName: "rewardScroll"
            anchors.fill: parent
            clip: true
            contentWidth: width
            contentHeight: rewardContent.implicitHeight
            boundsBehavior: Flickable.DragOverBounds

            Column {
                id: rewardContent
                width: rewardScroll.width
                spacing: rewardPage.sectionSpacing

                Column {
                    width: parent.width
                    spacing: 12

                    RewardTitle {
                        objectName: "inviteTitle"
                        text: Translations.t(auth.isLoggedIn ? "my_invite_code" : "please_login")
                    }
                    Rectangle {
                        width: parent.width
                        height: 88
                        radius: rewardPage.rowRadius
                        color: Theme.hoverBackgroundColor

                        Text {
                            objectName: "inviteCodeText"
                            anchors.centerIn: parent
                            width: parent.width - (auth.isLoggedIn ? 0 : 32)
                            textFormat: Text.PlainText
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: auth.isLoggedIn ? Text.WrapAnywhere : Text.WordWrap
                            font.pixelSize: !auth.isLoggedIn ? rewardPage.metaSize
                                          : rewardPage.inviteCode !== "" ? 26 : rewardPage.bodySize
                            font.weight: auth.isLoggedIn && rewardPage.inviteCode !== ""
                                         ? Theme.strongFontWeight : Theme.bodyFontWeight
                            color: auth.isLoggedIn && rewardPage.inviteCode !== ""
                                   ? Theme.textColor : Theme.mutedTextColor
                            text: !auth.isLoggedIn ? Translations.t("reward_login_hint")
                                  : rewardPage.inviteCode !== "" ? rewardPage.inviteCode
                                  : Translations.t("invite_code_missing")
                        }
                    }
                    RewardActionButton {
                        id: inviteActionButton
                        objectName: "inviteActionButton"
                        width: parent.width
                        height: rewardPage.controlHeight
                        radius: rewardPage.rowRadius
                        bodySize: rewardPage.bodySize
                        enabled: !auth.isLoggedIn || rewardPage.inviteCode !== ""
                        showingState: rewardPage.inviteCopied
                        stateColor: Theme.successColor
                        text: rewardPage.inviteCopied ? Translations.t("copied")
                              : Translations.t(auth.isLoggedIn ? "share_invite_now" : "login_now")
                        onClicked: {
                            if (auth.isLoggedIn)
                                rewardPage.copyInviteCode()
                            else
                                rewardPage.loginRequested()
                        }
                    }
                }

                Rectangle { width: parent.width; height: 1; color: Theme.dividerColor }

                Column {
                    width: parent.width
                    spacing: 12

                    RewardTitle { text: Translations.t("reward_points") }
                    Text {
                        objectName: "pointsBalanceText"
                        width: parent.width
                        textFormat: Text.PlainText
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.WordWrap
                        font.pixelSize: auth.isLoggedIn ? 26 : rewardPage.bodySize
                        font.weight: auth.isLoggedIn ? Theme.strongFontWeight : Theme.bodyFontWeight
                        color: auth.isLoggedIn ? Theme.textColor : Theme.mutedTextColor
                        text: auth.isLoggedIn ? StoreModel.numberOr(rewardPage.rewardPointsValue, 0).toFixed(2)
                                              : Translations.t("reward_points_login_hint")
                    }
                    Column {
                        width: parent.width
                        spacing: 4

                        Repeater {
                            model: rewardPage.redeemOptions
                            delegate: Rectangle {
                                id: optionRow
                                required property var modelData
                                objectName: "redeemOption"
                                width: parent ? parent.width : 0
                                height: rewardPage.rowHeight
                                radius: rewardPage.rowRadius
                                color: Theme.activeBackgroundColor

                                Row {
                                    anchors.fill: parent
                                    anchors.leftMargin: 12
                                    anchors.rightMargin: 16
                                    spacing: 14

                                    Rectangle {
                                        anchors.verticalCenter: parent.verticalCenter
                                        width: 20
                                        height: 20
                                        radius: 10
                                        color: "transparent"
                                        border.width: 2
                                        border.color: Theme.accentColor

                                        Rectangle {
                                            anchors.centerIn: parent
                                            width: 10
                                            height: 10
                                            radius: 5
                                            color: Theme.accentColor
                                        }
                                    }
                                    Text {
                                        objectName: "redeemOptionLabel"
                                        anchors.verticalCenter: parent.verticalCenter
                                        width: parent.width - 20 - parent.spacing
                                               - (costText.visible ? costText.width + parent.spacing : 0)
                                        textFormat: Text.PlainText
                                        wrapMode: Text.WordWrap
                                        maximumLineCount: 2
                                        elide: Text.ElideRight
                                        color: Theme.accentColor
                                        font.pixelSize: rewardPage.bodySize
                                        font.weight: Theme.emphasisFontWeight
                                        text: String(optionRow.modelData.label)
                                    }
                                    Text {
                                        id: costText
                                        objectName: "redeemOptionCost"
                                        visible: text !== ""
                                        anchors.verticalCenter: parent.verticalCenter
                                        width: Math.min(implicitWidth, optionRow.width / 2)
                                        textFormat: Text.PlainText
                                        elide: Text.ElideRight
                                        color: Theme.accentColor
                                        font.pixelSize: rewardPage.bodySize
                                        text: String(optionRow.modelData.cost)
                                    }
                                }
                            }
                        }
                    }
                    Item {
                        width: parent.width
                        height: rewardPage.controlHeight + 4

                        RewardActionButton {
                            id: redeemButton
                            objectName: "redeemButton"
                            y: 4
                            width: parent.width
                            height: rewardPage.controlHeight
                            radius: rewardPage.rowRadius
                            bodySize: rewardPage.bodySize
                            enabled: !auth.isLoggedIn || rewardPage.rewardStorePlanReady
                            showingState: rewardPage.redeemBalanceInsufficient
                                          || rewardPage.redeemBalanceUnavailable
                            stateColor: Theme.dangerColor
                            text: rewardPage.redeemBalanceUnavailable ? Translations.t("balance_payment_unavailable")
                                  : rewardPage.redeemBalanceInsufficient ? Translations.t("balance_insufficient")
                                  : Translations.t("redeem")
                            onClicked: rewardPage.redeemSelectedPlan()
                        }
                    }
                }

                Rectangle { width: parent.width; height: 1; color: Theme.dividerColor }

                InviteRewardsHelp {
                    width: parent.width
                    sectionTitleSize: rewardPage.sectionTitleSize
                    bodySize: rewardPage.bodySize
                    metaSize: rewardPage.metaSize
                    rowRadius: rewardPage.rowRadius
                }

                Item { width: parent.width; height: 8 }
            }
        }

        PullToRefresh {
            id: rewardPullToRefresh
            objectName: "rewardPullToRefresh"
            targetFlickable: rewardScroll
            enabled: rewardPage.active && auth.isLoggedIn && !redeemCheckoutDrawer.opened
                     && !rewardPage.redeemCheckoutInProgress
            refreshing: rewardPage.manualRefreshInProgress && (store.isLoading || auth.isLoading)
            onRefreshRequested: rewardPage.manualRefreshRewards()
        }
    }

    PageLoadingOverlay {
        objectName: "rewardLoadingOverlay"
        active: rewardPage.manualRefreshInProgress
    }

    FlashMessage {
        id: redeemFlash
        objectName: "redeemFlash"
        anchors.horizontalCenter: parent.horizontalCenter
        z: 80
    }

    PlanCheckoutDrawer {
        id: redeemCheckoutDrawer
        objectName: "redeemCheckoutDrawer"
        parent: rewardPage.Window.window ? rewardPage.Window.window.contentItem : rewardPage
        pointsMode: true
        planTitle: StoreModel.planIdOf(rewardPage.redeemPlanSnapshot) > 0
                   ? richTextSanitizer.name(StoreModel.textOf(rewardPage.redeemPlanSnapshot.name))
                     + " · "
                     + rewardPage.planOptionTitle(1, rewardPage.redeemPlanSnapshot.unit_time,
                                                  Translations.currentLanguage)
                   : Translations.t("loading")
        planSubtitle: StoreModel.planIdOf(rewardPage.redeemPlanSnapshot) > 0
                      ? rewardPage.formatPointCost(rewardPage.redeemPlanCost) : Translations.t("loading")
        actionInProgress: rewardPage.redeemCheckoutInProgress
        errorMessage: rewardPage.redeemDrawerErrorMessage
        pointsBalance: rewardPage.rewardPointsValue
        pointsCost: rewardPage.redeemPlanCost
        canSubmit: rewardPage.redeemPlanValid && rewardPage.rewardPointsValue >= rewardPage.redeemPlanCost
                   && store.hasBalancePaymentMethod
        actionText: Translations.t("redeem")
        interactiveEnabled: rewardPage.active
        onOpened: rewardPage.redeemDrawerErrorMessage = ""
        onErrorClearRequested: rewardPage.redeemDrawerErrorMessage = ""
        onSubmitRequested: rewardPage.submitRedemption()
    }
}
