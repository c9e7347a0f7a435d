import QtQuick
import QtTest

// Deliberate: a binding that throws a TypeError must fail this test.
Item {
    id: root
    property var nothing
    Component {
        id: broken
        Item { width: root.nothing.missing }
    }
    TestCase {
        name: "WarningProbe"
        function test_typeErrorFails() {
            const item = createTemporaryObject(broken, root)
            verify(item)
        }
    }
}
