import QtQuick
import appclient
import "focusTrapStack.js" as FocusTrapStack

// A page's place for the keyboard while the control that should have it cannot take it: a
// control of the page disabled while it had the keyboard, or while an overlay it opened had it,
// takes it back once enabled again. Meanwhile `control`, the page's main control, has it with
// the ring when that control had the ring; else the keys rest here, where no key acts, Tab goes
// on into the page and Shift+Tab before it. The page is the item this lies in: declare it as the
// page's first item. The keys rest here too for a control the user never saw holding the
// keyboard (see FocusTrap). See focusTrapStack.js.
Item {
    id: home
    objectName: "focusHome"

    property Item control: null

    width: 0
    height: 0

    // An item that is no Tab stop hands Tab to the window, which starts at its first control.
    Keys.onTabPressed: home.stepFrom(true)
    Keys.onBacktabPressed: home.stepFrom(false)

    function stepFrom(forward) {
        const next = nextItemInFocusChain(forward)
        if (next && next !== home)
            next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
    }

    Connections {
        target: home.Window.window
        function onActiveFocusItemChanged() {
            const win = home.Window.window
            // Judged once the change is over: it may come from an item being destroyed.
            if (FocusTrapStack.focusMoved(win, function (item) { return UserInput.takesText(item) }))
                Qt.callLater(FocusTrapStack.settleDisabledHolder)
        }
    }

    Component.onCompleted: FocusTrapStack.registerHome(home)
    Component.onDestruction: FocusTrapStack.unregisterHome(home)
}
