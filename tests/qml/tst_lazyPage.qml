import QtQuick
import QtQuick.Layouts
import QtTest
import appclient

// A section made on its first visit: not before, once, kept when left, made early by a call,
// and told it is active as a change from false, like a page that always existed.
Item {
    id: root
    width: 200
    height: 200

    StackLayout {
        id: stack
        anchors.fill: parent

        Item {}
        LazyPage {
            id: shownSlot
            active: stack.currentIndex === 1
            pageSource: Qt.resolvedUrl("lazyPage/ProbePage.qml")
        }
        LazyPage {
            id: calledSlot
            active: stack.currentIndex === 2
            pageSource: Qt.resolvedUrl("lazyPage/ProbePage.qml")
        }
        LazyPage {
            id: viewSlot
            pageSource: Qt.resolvedUrl("lazyPage/PlainView.qml")
        }
    }

    TestCase {
        name: "LazyPage"
        when: windowShown

        function test_madeOnFirstVisit() {
            compare(shownSlot.page, null, "not made while another child is shown")
            stack.currentIndex = 1
            const page = shownSlot.page
            verify(page !== null)
            verify(page.visible)
            compare(page.width, stack.width)
            verify(page.active)
            compare(page.activations, 1, "the turn to active reaches the new page")

            stack.currentIndex = 0
            verify(!page.active)
            stack.currentIndex = 1
            compare(shownSlot.page, page, "kept, not made again")
            compare([page.completions, page.activations], [1, 2])

            // A view without `active` is made and shown all the same.
            stack.currentIndex = 3
            verify(viewSlot.page !== null && viewSlot.page.visible)
        }

        function test_madeByACallBeforeItsVisit() {
            stack.currentIndex = 0
            const page = calledSlot.ensurePage()
            verify(page !== null)
            compare(calledSlot.ensurePage(), page)
            verify(!page.active)
            stack.currentIndex = 2
            verify(page.active)
            compare([page.completions, page.activations], [1, 1])
        }
    }
}
