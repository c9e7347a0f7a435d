import QtQuick
import QtTest
import appclient

// The shared small components: tinted icons (pixels under Xvfb), the bundled icon set, the emoji
// glyph placement and the loading overlay's input shield.
TestCase {
    id: testCase
    name: "IconsAndOverlay"
    width: 400
    height: 400
    when: windowShown

    Component {
        id: iconComponent
        AppIcon {}
    }

    Component {
        id: emojiComponent
        EmojiIcon {}
    }

    Component {
        id: imageComponent
        Image {}
    }

    Component {
        id: overlayScene
        Item {
            id: scene
            property int clicks: 0
            property alias overlay: sceneOverlay
            anchors.fill: parent
            MouseArea {
                anchors.fill: parent
                onClicked: scene.clicks += 1
            }
            PageLoadingOverlay {
                id: sceneOverlay
            }
        }
    }

    // The test case item itself is never drawn: pixels and clicks need a visible parent.
    function stage() {
        return testCase.Window.window.contentItem
    }

    function cleanup() {
        Theme.darkMode = false
    }

    function centrePixel(item) {
        const image = grabImage(item)
        return image.pixel(Math.floor(item.width / 2), Math.floor(item.height / 2))
    }

    function test_tintedCentrePixelFollowsTheme() {
        const icon = createTemporaryObject(iconComponent, stage(),
                                           { source: "qrc:/icons/close.svg", width: 44, height: 44 })
        icon.tint = Qt.binding(function () { return Theme.accentColor })
        waitForRendering(icon)
        tryVerify(function () { return Qt.colorEqual(centrePixel(icon), "#1565c0") }, 5000,
                  "light centre pixel " + centrePixel(icon))
        Theme.darkMode = true
        waitForRendering(icon)
        tryVerify(function () { return Qt.colorEqual(centrePixel(icon), "#7cb6ff") }, 5000,
                  "dark centre pixel " + centrePixel(icon))
    }

    function test_defaultTintIsTheIconColour() {
        const icon = createTemporaryObject(iconComponent, stage(),
                                           { source: "qrc:/icons/close.svg" })
        compare([icon.width, icon.height], [22, 22])
        compare(String(icon.tint), "#3a4555")
        Theme.darkMode = true
        compare(String(icon.tint), "#f3f7ff")
        const literal = createTemporaryObject(iconComponent, stage(),
                                              { source: "qrc:/icons/close.svg", tint: "#0b1322" })
        Theme.darkMode = false
        compare(String(literal.tint), "#0b1322")
    }

    function test_rasterisedAtTwiceTheSize() {
        const icon = createTemporaryObject(iconComponent, stage(),
                                           { source: "qrc:/icons/check.svg", width: 22.5,
                                             height: 10.3 })
        const image = icon.children[0]
        compare([image.sourceSize.width, image.sourceSize.height], [45, 20])
        compare(image.visible, false)
    }

    function test_iconAssets_data() {
        const names = ["announcement", "arrow-left", "check", "chevron-right", "close", "connect",
                       "crown", "external-link", "eye", "eye-off", "globe", "home", "lock",
                       "logout", "menu", "moon", "pin", "refresh-cw", "reward", "settings",
                       "shuffle", "store", "sun", "ticket", "upload", "user"]
        return names.map(function (name) {
            return { tag: name, source: "qrc:/icons/" + name + ".svg", size: 24 }
        }).concat([{ tag: "logo", source: "qrc:/branding/logo.svg", size: 0 }])
    }

    function test_iconAssets(data) {
        const image = createTemporaryObject(imageComponent, testCase, { source: data.source })
        tryCompare(image, "status", Image.Ready)
        if (data.size > 0)
            compare([image.implicitWidth, image.implicitHeight], [data.size, data.size])
        else
            fuzzyCompare(image.implicitWidth / image.implicitHeight, 1851 / 598, 0.01)
    }

    Component {
        id: fontComponent
        FontLoader {}
    }

    function test_bundledFonts_data() {
        return [
            { tag: "Inter regular", file: "Inter-Regular.otf", family: "Inter" },
            { tag: "Inter medium", file: "Inter-Medium.otf", family: "Inter" },
            { tag: "Inter semibold", file: "Inter-SemiBold.otf", family: "Inter" },
            { tag: "Inter bold", file: "Inter-Bold.otf", family: "Inter" },
            { tag: "Simplified Chinese", file: "NotoSansCJKsc-Regular.otf",
              family: "Tavlo Noto Sans CJK SC" },
            { tag: "Simplified Chinese bold", file: "NotoSansCJKsc-Bold.otf",
              family: "Tavlo Noto Sans CJK SC" },
            { tag: "Traditional Chinese", file: "NotoSansCJKtc-Regular.otf",
              family: "Tavlo Noto Sans CJK TC" },
            { tag: "Traditional Chinese bold", file: "NotoSansCJKtc-Bold.otf",
              family: "Tavlo Noto Sans CJK TC" }
        ]
    }

    function test_bundledFonts(data) {
        const loader = createTemporaryObject(fontComponent, testCase,
                                             { source: "qrc:/fonts/" + data.file })
        tryCompare(loader, "status", FontLoader.Ready, 5000)
        compare(loader.font.family, data.family)
    }

    function test_emojiCentredByInk() {
        const emoji = createTemporaryObject(emojiComponent, testCase,
                                            { text: "Ag", color: "#000000" })
        compare([emoji.width, emoji.height], [20, 20])
        compare(emoji.textFormat, Text.PlainText)
        const glyph = emoji.children[0]
        compare(glyph.textFormat, Text.PlainText)
        compare(glyph.renderType, Text.NativeRendering)
        const metrics = Qt.createQmlObject(
                "import QtQuick; TextMetrics { renderType: Text.NativeRendering }", testCase)
        metrics.font = glyph.font
        metrics.text = glyph.text
        const r = metrics.tightBoundingRect
        verify(r.width > 0)
        fuzzyCompare(glyph.x, (20 - r.width) / 2 - r.x, 0.001)
        fuzzyCompare(glyph.y, (20 - r.height) / 2 - r.y - glyph.baselineOffset + 1, 0.001)
        // Ink box centred horizontally, its top one pixel below the centred position.
        fuzzyCompare(glyph.x + r.x + r.width / 2, 10, 0.001)
        fuzzyCompare(glyph.y + glyph.baselineOffset + r.y, (20 - r.height) / 2 + 1, 0.001)
        emoji.width = 40
        fuzzyCompare(glyph.x + r.x + r.width / 2, 20, 0.001)
        metrics.destroy()

        emoji.text = "<b>x</b>"
        compare(glyph.text, "<b>x</b>")
        compare(glyph.textFormat, Text.PlainText)
    }

    // Pixels that are clearly coloured (not grey): a colour emoji has many, the replacement box
    // drawn in the text colour none.
    function colouredPixels(item) {
        const image = grabImage(item)
        let count = 0
        for (let x = 0; x < item.width; ++x) {
            for (let y = 0; y < item.height; ++y) {
                const c = image.pixel(x, y)
                const spread = Math.max(c.r, c.g, c.b) - Math.min(c.r, c.g, c.b)
                if (c.a > 0.5 && spread > 0.25)
                    ++count
            }
        }
        return count
    }

    function test_badgeEmojiRendersInColour_data() {
        return [
            { tag: "crown of the VIP badge", text: "\u{1F451}", coloured: true },
            { tag: "globe", text: "\u{1F30D}", coloured: true },
            { tag: "a code point no font has (control)", text: "\u{10FFFD}", coloured: false }
        ]
    }

    function test_badgeEmojiRendersInColour(data) {
        const emoji = createTemporaryObject(emojiComponent, stage(),
                                            { text: data.text, color: Theme.textColor,
                                              width: 18, height: 18 })
        emoji.font.pixelSize = 16
        waitForRendering(emoji)
        const count = colouredPixels(emoji)
        const path = testHarness.screenshotPath("emoji-" + data.tag.split(" ")[0] + ".png")
        grabImage(emoji).save(path)
        compare(count > 20, data.coloured, count + " coloured pixels")
    }

    function test_overlayCoversTheWindowAndTakesClicks() {
        const scene = createTemporaryObject(overlayScene, stage())
        const overlay = scene.overlay
        compare(overlay.overlayParent, stage())
        mouseClick(scene)
        compare(scene.clicks, 1)

        overlay.active = true
        const layer = overlay.children.length > 0 ? overlay.children[0] : null
        verify(layer === null || layer.visible)
        mouseClick(scene)
        mouseClick(scene, 10, 10, Qt.RightButton)
        mouseDoubleClickSequence(scene)
        compare(scene.clicks, 1, "a click reached the item beneath the overlay")

        overlay.active = false
        mouseClick(scene)
        compare(scene.clicks, 2)

        overlay.coverWindow = false
        compare(overlay.overlayParent, scene)
    }

    function test_overlaySheetFollowsTheme() {
        const scene = createTemporaryObject(overlayScene, stage())
        const overlay = scene.overlay
        compare(String(overlay.backgroundColor), "#ffffff")
        compare(overlay.z, 95)
        Theme.darkMode = true
        compare(String(overlay.backgroundColor), "#181818")
    }
}
