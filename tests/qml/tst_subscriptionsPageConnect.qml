import QtQuick
import QtQuick.Controls
import QtTest
import appclient

// The connect page's power button and the connect actions behind it, and the privilege dialog
// (the rest of the page: tst_subscriptionsPage.qml).
Item {
    id: root
    width: 420
    height: 860

    // The content panel's colour, as in the window, so light and dark screenshots read true.
    Rectangle {
        id: backdrop
        anchors.fill: parent
        color: Theme.contentBackgroundColor
    }

    SubscriptionsPageTestCase {
        name: "SubscriptionsPageConnect"
        stage: backdrop

        // ---- Power button -----------------------------------------------------------------

        function test_powerClickConnectsInProxyMode() {
            const page = createPage(true, [sub(1), sub(2)])
            service.hasPrivileges = true
            service.tunEnabled = true
            service.hasPrivileges = false
            service.clearCalls()
            mouseClick(findChild(page, "powerMouseArea"))
            compare(methods(service, ["setTunEnabled", "selectSubscription", "ToggleConnection"]),
                    ["setTunEnabled", "selectSubscription", "ToggleConnection"])
            compare(service.lastArguments("setTunEnabled"), [false])
            compare(service.lastArguments("selectSubscription"), [sub(1).url])
            verify(!service.tunEnabled)
            verify(findChild(page, "powerTapRing").opacity > 0, "the tap pulse plays")
            compare(messageSpy.count, 0)
        }

        function test_powerClick_data() {
            return [
                { tag: "signed out", signedIn: false, setup: function () {}, calls: [], login: 1 },
                { tag: "signed out while disconnecting", signedIn: false,
                  setup: function () { service.isDisconnecting = true }, calls: [], login: 1 },
                { tag: "connecting cancels the start", signedIn: true,
                  setup: function () { service.isConnecting = true; service.connectionTransitionActive = true },
                  calls: ["forceDisconnect"], args: ["user_cancel_start"], pulse: true },
                { tag: "disconnecting ignores", signedIn: true,
                  setup: function () { service.isDisconnecting = true; service.connectionTransitionActive = true },
                  calls: [] },
                { tag: "connected stops", signedIn: true,
                  setup: function () { connectTo(sub(1)) }, calls: ["ToggleConnection"], pulse: true },
                { tag: "no traffic left", signedIn: true, subscription: sub(1, { "has_remaining_traffic": false }),
                  setup: function () {}, calls: [], dialog: "noRemainingTrafficDialog" },
                { tag: "no route", signedIn: true,
                  setup: function () { subscribeHandler.setResult("hasAvailableRouteForSubscription", false) },
                  calls: [], message: "no_available_route_title" },
                { tag: "no url", signedIn: true, subscription: sub(1, { "url": "" }),
                  setup: function () {}, calls: [], message: "no_available_route_title" }
            ]
        }

        function test_powerClick(data) {
            const page = createPage(data.signedIn, [data.subscription || sub(1)])
            data.setup()
            service.clearCalls()
            mouseClick(findChild(page, "powerMouseArea"))
            const acting = ["forceDisconnect", "ToggleConnection", "selectSubscription", "setTunEnabled"]
            compare(methods(service, acting), data.calls)
            if (data.args)
                compare(service.lastArguments(data.calls[0]), data.args)
            compare(loginSpy.count, data.login || 0)
            compare(findChild(page, "powerTapRing").opacity > 0, !!data.pulse, "pulse only when acting")
            if (data.dialog)
                tryCompare(findChild(page, data.dialog), "opened", true)
            if (data.message) {
                compare(messageSpy.count, 1)
                compare(messageSpy.signalArguments[0][0], Translations.t(data.message))
            } else {
                compare(messageSpy.count, 0)
            }
        }

        function test_switchToAnotherSubscription() {
            // Connected to a subscription the page holds no record of: the card shows the first.
            const page = createPage(true, [sub(1)])
            connectTo({ id_string: "7", url: "https://198.51.100.7/api/subscribe?token=gone" })
            compare(card(page).subscriptionIndex, 0)
            verify(!card(page).isActiveSubscription)
            service.clearCalls()
            // The stop completes within the call.
            const stopAtOnce = function (method, args) {
                if (method !== "forceDisconnect")
                    return
                disconnect()
                service.connectionTransitionChanged()
            }
            service.called.connect(stopAtOnce)
            mouseClick(findChild(page, "powerMouseArea"))
            service.called.disconnect(stopAtOnce)
            compare(service.lastArguments("forceDisconnect"), ["subscription_switch"])
            compare(service.callCount("ToggleConnection"), 0, "resumed only from the event loop")
            nextTurn()
            compare(methods(service, ["selectSubscription", "ToggleConnection"]),
                    ["selectSubscription", "ToggleConnection"])
            compare(service.lastArguments("selectSubscription"), [sub(1).url])
            compare(page.pendingSubscriptionSwitchUrl, "")
        }

        function test_queuedSwitchFollowsTheIdToANewUrl() {
            const page = createPage(true, [sub(1)])
            service.connectionCleanupRequired = true
            verify(page.startOrQueueSubscriptionConnection(sub(1).url))
            compare(service.lastArguments("forceDisconnect"), ["cleanup_retry"])
            compare(page.pendingSubscriptionSwitchId, "1")
            subscribeHandler.subscriptions = [sub(1, { "url": "https://198.51.100.7/api/subscribe?token=new" })]
            service.connectionCleanupRequired = false
            service.connectionTransitionChanged()
            nextTurn()
            compare(service.lastArguments("selectSubscription"),
                    ["https://198.51.100.7/api/subscribe?token=new"])
            compare(service.callCount("ToggleConnection"), 1)
        }

        function test_queuedSwitchEnds() {
            const page = createPage(true, [sub(1), sub(2)])
            service.connectionCleanupRequired = true
            page.startOrQueueSubscriptionConnection(sub(2).url)
            service.connectionFailed("Failed to stop VPN")
            compare(page.pendingSubscriptionSwitchUrl, sub(2).url, "kept while clean-up is needed")
            service.connectionCleanupRequired = false
            service.connectionFailed("Failed to start VPN")
            compare(page.pendingSubscriptionSwitchUrl, "", "dropped by a failure without clean-up")

            // The destination left the list before the switch resumed.
            page.queuePendingSubscriptionSwitch(sub(2).url)
            subscribeHandler.subscriptions = [sub(1)]
            page.continuePendingSubscriptionSwitch()
            compare(messageSpy.count, 1)
            compare(messageSpy.signalArguments[0][0], Translations.t("subscription_verify_failed_title"))
            compare(service.callCount("selectSubscription"), 0)
        }

        function test_privilegeRequestWithoutPassword_data() {
            return [
                { tag: "granted here", result: true, privileges: true, started: 1, cleared: 1 },
                { tag: "refused", result: false, privileges: false, started: 0, cleared: 1 },
                { tag: "restarting", result: true, privileges: false, started: 0, cleared: 0 }
            ]
        }

        function test_privilegeRequestWithoutPassword(data) {
            appConfig.tunEnabled = true
            service.requiresPasswordInput = false
            const page = createPage(true, [sub(1)])
            const grant = function (method) {
                if (method === "requestPrivileges")
                    service.hasPrivileges = data.privileges
            }
            service.called.connect(grant)
            service.setResult("requestPrivileges", data.result)
            page.connectWithPrivilegeCheck(sub(1).url, function () { service.ToggleConnection() },
                                           "US-VIP-01", false)
            service.called.disconnect(grant)
            compare(service.lastArguments("preparePendingConnection"), [sub(1).url, "US-VIP-01", false])
            compare(service.callCount("ToggleConnection"), data.started)
            compare(service.callCount("clearPendingConnection"), data.cleared)
            compare(elevation(page), null, "the password dialog was made")
            compare(messageSpy.count, 0)
        }

        // An installation the user can change gets no capability: the reason, which names the way
        // on, is shown at once instead of a wrong-password text, and no password is asked for.
        function test_untrustedInstallationShowsItsReason() {
            appConfig.tunEnabled = true
            service.requiresPasswordInput = false
            service.privilegeFailureReason = "tunnel_installation_untrusted"
            service.setResult("requestPrivileges", false)
            const page = createPage(true, [sub(1)])
            page.connectWithPrivilegeCheck(sub(1).url, function () { service.ToggleConnection() },
                                           "", false)
            compare(messageSpy.count, 1)
            compare(messageSpy.signalArguments[0][1], Translations.t("tunnel_installation_untrusted"))

            service.requiresPasswordInput = true
            const cleared = service.callCount("clearPendingConnection")
            mouseClick(findChild(page, "powerMouseArea"))
            compare(service.callCount("checkTunnelInstallation"), 1)
            compare(elevation(page), null, "the password dialog was made")
            compare(messageSpy.count, 2)
            compare(messageSpy.signalArguments[1][0], Translations.t("admin_privileges_required"))
            compare(messageSpy.signalArguments[1][1], Translations.t("tunnel_installation_untrusted"))
            compare(service.callCount("requestPrivilegesWithPassword"), 0)
            compare(service.callCount("clearPendingConnection"), cleared + 1)

            // Found only by the password request (the installation changed meanwhile): said in the
            // dialog.
            service.privilegeFailureReason = ""
            mouseClick(findChild(page, "powerMouseArea"))
            const dialog = elevation(page)
            tryCompare(dialog, "opened", true)
            service.privilegeFailureReason = "tunnel_installation_untrusted"
            service.setResult("requestPrivilegesWithPassword", false)
            inDialog(dialog, "passwordField").text = "any"
            mouseClick(inDialog(dialog, "submitButton"))
            compare(inDialog(dialog, "elevationErrorText").text,
                    Translations.t("tunnel_installation_untrusted"))
            dialog.close()
        }

        function test_tunnelModeRefusedStartsNothing() {
            appConfig.tunEnabled = true
            service.hasPrivileges = true
            service.rejectTunEnabledWrites = true
            const page = createPage(true, [sub(1)])
            mouseClick(findChild(page, "powerMouseArea"))
            compare(service.callCount("selectSubscription"), 0)
            compare(service.callCount("ToggleConnection"), 0)
            compare(service.lastArguments("recordConnectionFailurePopup"),
                    ["connect_preparation", "tunnel_mode_rejected"])
            compare(messageSpy.count, 1)
            compare(messageSpy.signalArguments[0][0], Translations.t("vpn_connection_failed_title"))
        }

        function test_connectionIssueShowsItsMessage_data() {
            return [
                { tag: "expired", issue: "subscription_expired", title: "subscription_expired_title" },
                { tag: "unknown word", issue: "odd_issue", title: "subscription_verify_failed_title" },
                { tag: "no traffic", issue: "no_remaining_traffic", dialog: true }
            ]
        }

        function test_connectionIssueShowsItsMessage(data) {
            const page = createPage(true, [sub(1)])
            subscribeHandler.setResult("connectionUsabilityIssueForSubscription", data.issue)
            mouseClick(findChild(page, "powerMouseArea"))
            compare(service.callCount("selectSubscription"), 0)
            if (data.dialog) {
                tryCompare(findChild(page, "noRemainingTrafficDialog"), "opened", true)
                compare(messageSpy.count, 0)
            } else {
                compare(messageSpy.signalArguments[0][0], Translations.t(data.title))
            }
            verify(!page.showSubscriptionConnectionIssue(""))
        }

        function test_storeOffers() {
            const page = createPage(true, [sub(1)])
            const summary = findChild(page, "subscriptionSummaryCard")
            service.connectionTransitionActive = true
            summary.resetTrafficRequested()
            compare(storeSpy.count, 0, "no store while a connection changes")
            service.connectionTransitionActive = false
            summary.resetTrafficRequested()
            compare(storeSpy.count, 1)

            for (const names of [["vipUpgradeDialog", "vipUpgradeStoreButton", "showVipUpgradePrompt"],
                                 ["noRemainingTrafficDialog", "noTrafficStoreButton", "showNoRemainingTraffic"]]) {
                storeSpy.clear()
                page.nodePickerOpen = true
                // Asked for by the user's click on a row of the picker.
                userTime.byClick(function () { page[names[2]]() })
                const dialog = findChild(page, names[0])
                tryCompare(dialog, "opened", true)
                compare(dialog.closePolicy, Popup.CloseOnEscape)
                mouseClick(findChild(dialog.contentItem, names[1]))
                tryCompare(dialog, "visible", false)
                verify(!page.nodePickerOpen)
                compare(storeSpy.count, 1)
            }
        }

        // ---- Privilege dialog -------------------------------------------------------------

        function test_privilegeDialogWrongThenRightPassword() {
            appConfig.tunEnabled = true
            service.acceptedPassword = "right"
            const page = createPage(true, [sub(1)])
            mouseClick(findChild(page, "powerMouseArea"))
            const dialog = elevation(page)
            tryCompare(dialog, "opened", true)
            compare(service.callCount("selectSubscription"), 0, "nothing starts before the password")
            const field = inDialog(dialog, "passwordField")
            const submit = inDialog(dialog, "submitButton")
            verify(!submit.enabled, "no submit with an empty field")

            field.text = "wrong"
            mouseClick(submit)
            compare(service.lastArguments("requestPrivilegesWithPassword"), ["wrong"])
            verify(dialog.opened)
            compare(inDialog(dialog, "elevationErrorText").text, Translations.t("auth_failed"))
            verify(inDialog(dialog, "elevationErrorText").visible)
            compare(field.text, "")
            compare(page.pendingConnectSubscriptionUrl, sub(1).url, "the request stays held")

            field.text = "right"
            mouseClick(submit)
            tryCompare(dialog, "visible", false)
            compare(field.text, "")
            compare(service.lastArguments("preparePendingConnection"), [sub(1).url, "", false])
            compare(methods(service, ["setTunEnabled", "selectSubscription", "ToggleConnection"]),
                    ["setTunEnabled", "selectSubscription", "ToggleConnection"])
            compare(service.lastArguments("setTunEnabled"), [true])
            verify(service.tunEnabled)
        }

        function test_privilegeDialogHoldsStillWhileRequestRuns() {
            appConfig.tunEnabled = true
            service.privilegesAfterRequest = false   // the program restarts itself
            service.setResult("requestPrivilegesWithPassword", true)
            service.setBlockingMs("requestPrivilegesWithPassword", 150)
            const page = createPage(true, [sub(1)])
            mouseClick(findChild(page, "powerMouseArea"))
            const dialog = elevation(page)
            tryCompare(dialog, "opened", true)
            const field = inDialog(dialog, "passwordField")
            let seen = null
            const duringRequest = function (method) {
                // The restart hand-off reports a transition meanwhile.
                service.isConnecting = true
                service.connectionTransitionActive = true
                keyClick(Qt.Key_Escape)
                dialog.submit()
                seen = { open: dialog.opened, policy: dialog.closePolicy, field: field.enabled,
                         submit: inDialog(dialog, "submitButton").enabled,
                         cancel: inDialog(dialog, "elevationCancelButton").enabled }
            }
            service.blockingCallStarted.connect(duringRequest)
            field.text = "secret"
            dialog.submit()
            service.blockingCallStarted.disconnect(duringRequest)
            verify(seen, "the request ran in a nested loop")
            compare(seen, { open: true, policy: Popup.NoAutoClose, field: false, submit: false,
                            cancel: false })
            compare(service.callCount("requestPrivilegesWithPassword"), 1)
            tryCompare(dialog, "visible", false)
            compare(field.text, "")
            compare(service.callCount("clearPendingConnection"), 0,
                    "the stored request is left for the restarted program")
            compare(service.callCount("ToggleConnection"), 0)
        }

        function test_privilegeDialogCancelDropsTheRequest() {
            appConfig.tunEnabled = true
            const page = createPage(true, [sub(1)])
            mouseClick(findChild(page, "powerMouseArea"))
            const dialog = elevation(page)
            tryCompare(dialog, "opened", true)
            inDialog(dialog, "passwordField").text = "half typed"
            service.clearCalls()
            mouseClick(inDialog(dialog, "elevationCancelButton"))
            tryCompare(dialog, "visible", false)
            compare(inDialog(dialog, "passwordField").text, "")
            compare(service.callCount("clearPendingConnection"), 1)
            compare(page.pendingConnectAction, null)
            // Reopening shows an empty field and no error line.
            page.connectWithPrivilegeCheck(sub(1).url, function () {})
            tryCompare(dialog, "opened", true)
            compare(inDialog(dialog, "passwordField").text, "")
            verify(!inDialog(dialog, "elevationErrorText").visible)
            dialog.close()
        }

        function test_privilegeSubmitForSubscriptionOutOfTraffic() {
            appConfig.tunEnabled = true
            const page = createPage(true, [sub(1)])
            mouseClick(findChild(page, "powerMouseArea"))
            const dialog = elevation(page)
            tryCompare(dialog, "opened", true)
            subscribeHandler.setResult("connectionUsabilityIssueForSubscriptionIdString",
                                       "no_remaining_traffic")
            inDialog(dialog, "passwordField").text = "secret"
            dialog.submit()
            tryCompare(dialog, "visible", false)
            compare(service.callCount("requestPrivilegesWithPassword"), 0)
            tryCompare(findChild(page, "noRemainingTrafficDialog"), "opened", true)
            findChild(page, "noRemainingTrafficDialog").close()
        }

        // Pixels of the item within a small distance of the colour, as the window draws them.
        function pixelsNear(item, color) {
            let top = item
            while (top.parent)
                top = top.parent
            const image = grabImage(top)
            const at = item.mapToItem(top, 0, 0)
            let count = 0
            for (let x = Math.ceil(at.x); x < at.x + item.width && x < image.width; ++x) {
                for (let y = Math.ceil(at.y); y < at.y + item.height && y < image.height; ++y) {
                    const p = image.pixel(x, y)
                    if (Math.abs(p.r - color.r) < 0.03 && Math.abs(p.g - color.g) < 0.03
                            && Math.abs(p.b - color.b) < 0.03)
                        ++count
                }
            }
            return count
        }

        function test_privilegeDialogLookAndKeys_data() {
            return [{ tag: "light", dark: false }, { tag: "dark", dark: true }]
        }

        // The dialog wears the theme's dialog look in both themes: the rounded elevated card, and
        // Submit as the primary action, drawn in the accent once a password is typed and plainly
        // disabled before. Return submits from the field, Escape cancels.
        function test_privilegeDialogLookAndKeys(data) {
            Theme.darkMode = data.dark
            appConfig.tunEnabled = true
            service.acceptedPassword = "right"
            const page = createPage(true, [sub(1)])
            mouseClick(findChild(page, "powerMouseArea"))
            const dialog = elevation(page)
            tryCompare(dialog, "opened", true)
            compare(dialog.background.radius, Theme.menuItemRadius)
            verify(Qt.colorEqual(dialog.background.color, Theme.elevatedSurfaceColor))
            compare(dialog.header, null, "the style's header bar")
            compare(inDialog(dialog, "elevationTitleText").text, Translations.t("admin_privileges_required"))
            const cancel = inDialog(dialog, "elevationCancelButton")
            const submit = inDialog(dialog, "submitButton")
            verify(submit.x > cancel.x, "the primary action stands on the right")
            compare(submit.width, cancel.width)
            waitForRendering(page)
            grabImage(page).save(testHarness.screenshotPath("privilegeDialog-empty-" + data.tag + ".png"))

            const area = submit.width * submit.height
            verify(!submit.enabled)
            compare(pixelsNear(submit, Theme.accentColor), 0, "the disabled Submit looks like the main action")
            verify(pixelsNear(submit, Theme.authButtonDisabledColor) > area / 2)

            keyClick(Qt.Key_Return)
            compare(service.callCount("requestPrivilegesWithPassword"), 0, "submitted without a password")
            verify(dialog.opened)

            keyClick("p")
            keyClick("w")
            compare(inDialog(dialog, "passwordField").text, "pw")
            verify(submit.enabled)
            tryVerify(function () { return pixelsNear(submit, Theme.accentColor) > area / 2 }, 3000,
                      "the enabled Submit is not drawn in the accent")
            verify(pixelsNear(cancel, Theme.accentColor) === 0, "Cancel looks like the main action")
            grabImage(page).save(testHarness.screenshotPath("privilegeDialog-typed-" + data.tag + ".png"))

            keyClick(Qt.Key_Return)
            compare(service.lastArguments("requestPrivilegesWithPassword"), ["pw"])
            compare(inDialog(dialog, "elevationErrorText").text, Translations.t("auth_failed"))
            verify(Qt.colorEqual(inDialog(dialog, "elevationErrorText").color, Theme.dangerColor))

            service.clearCalls()
            keyClick(Qt.Key_Escape)
            tryCompare(dialog, "visible", false)
            compare(service.callCount("clearPendingConnection"), 1)
            compare(page.pendingConnectAction, null)
        }
    }
}
