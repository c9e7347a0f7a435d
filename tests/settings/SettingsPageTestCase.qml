import QtQuick
import QtTest

// A TestCase with what the settings page's tests share: finding rows, scrolling one into view and
// clicking it as a pointer does, the marked rows, and the settings files.
TestCase {
    id: kit

    property Item page: null

    when: windowShown

    function row(name) {
        const item = findChild(kit.page, name)
        verify(item !== null, "no row " + name)
        return item
    }

    function reveal(item) {
        const flickable = kit.page.flickable
        const y = item.mapToItem(flickable.contentItem, 0, 0).y
        flickable.contentY = Math.max(0, Math.min(y - 16, flickable.contentHeight - flickable.height))
    }

    // A click on the row's leading tile, clear of any control inside the row.
    function clickRow(nameOrItem) {
        const item = typeof nameOrItem === "string" ? row(nameOrItem) : nameOrItem
        reveal(item)
        mouseClick(item, 24, item.height / 2)
        return item
    }

    // Every option row, in page order.
    function optionRows(item, found) {
        const rows = found || []
        for (let i = 0; i < item.children.length; ++i) {
            const child = item.children[i]
            if (String(child.objectName).indexOf("option_") === 0)
                rows.push(child)
            optionRows(child, rows)
        }
        return rows
    }

    function markedRows() {
        return optionRows(kit.page).filter(function (r) { return r.selected })
                                   .map(function (r) { return r.objectName })
    }

    // Every Text under `item` that does not render plain text.
    function richTexts(item, found) {
        const texts = found || []
        for (let i = 0; i < item.children.length; ++i) {
            const child = item.children[i]
            if (String(child).indexOf("QQuickText(") === 0 && child.textFormat !== Text.PlainText)
                texts.push(child.text)
            richTexts(child, texts)
        }
        return texts
    }

    function fileGroup(group) {
        return testHarness.readSettings(testHarness.settingsFilePath(), group)
    }
}
