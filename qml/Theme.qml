pragma Singleton
import QtQuick
import Qt.labs.settings
import "storedBoolean.js" as StoredBoolean

// Design tokens of the whole interface and the user's light or dark choice. Every token is a
// binding on darkMode, so one assignment re-colours the interface in place.
QtObject {
    id: theme

    // Read by the program's rule for stored booleans: Qt's own conversion would take "yes", "2"
    // or any garbage for dark.
    property bool darkMode: StoredBoolean.read(themeStore.value("darkMode"), "Theme/darkMode", false)
    onDarkModeChanged: {
        // The choice lives in Qt's default store (tavlo.conf), not in the back end's INI file.
        // Written at once: a plain property assignment would reach the file only 500 ms later.
        themeStore.setValue("darkMode", darkMode)
        themeStore.sync()
    }

    property Settings themeSettings: Settings {
        id: themeStore
        category: "Theme"
    }

    // The colour of a presentation entry for the current theme, or the caller's fallback.
    function presentationColor(presentation, fallback) {
        const colors = (presentation && presentation.color) ? presentation.color : ({})
        const candidate = darkMode ? colors.dark : colors.light
        if (candidate === undefined || candidate === null || candidate === "")
            return fallback
        return candidate
    }

    // Colour tokens
    readonly property color accentColor: darkMode ? "#7cb6ff" : "#1565c0"
    readonly property color accentStrongColor: darkMode ? "#9cc8ff" : "#0d4ea0"
    readonly property color textColor: darkMode ? "#f3f7ff" : "#171717"
    // At least 4.5:1 against every surface it is drawn on, hover and active fills included.
    readonly property color mutedTextColor: darkMode ? "#96a7c1" : "#5f6773"
    readonly property color subtleTextColor: darkMode ? "#5d6f8d" : "#9aa6b5"
    readonly property color iconColor: darkMode ? "#f3f7ff" : "#3a4555"
    readonly property color iconDisabledColor: darkMode ? "#4f617c" : "#b2bcc8"
    readonly property color appBackgroundColor: darkMode ? "#181818" : "#eef2f8"
    readonly property color contentBackgroundColor: darkMode ? "#181818" : "#ffffff"
    readonly property color surfaceColor: darkMode ? "#222222" : "#ffffff"
    readonly property color elevatedSurfaceColor: darkMode ? "#2b2b2b" : "#ffffff"
    readonly property color dividerColor: darkMode ? "#343434" : "#d0d0d0"
    // Outline of small bitmaps (flags) so that white fields stay visible on pale surfaces.
    readonly property color hairlineColor: darkMode ? Qt.rgba(1, 1, 1, 0.18) : Qt.rgba(0, 0, 0, 0.12)
    readonly property color activeBackgroundColor: darkMode ? "#2a394d" : "#e3edf8"
    readonly property color hoverBackgroundColor: darkMode ? "#202833" : "#eef4fb"
    readonly property color hoverBackgroundTransparentColor: darkMode
                                                              ? Qt.rgba(32 / 255, 40 / 255, 51 / 255, 0)
                                                              : Qt.rgba(238 / 255, 244 / 255, 251 / 255, 0)
    readonly property color authShellColor: contentBackgroundColor
    readonly property color authTextColor: darkMode ? textColor : "#162132"
    readonly property color authMutedTextColor: darkMode ? "#a3a3a3" : "#66768f"
    readonly property color authPlaceholderColor: darkMode ? "#8c8c8c" : "#8ea0ba"
    readonly property color authFieldFillColor: darkMode ? elevatedSurfaceColor : "#f7faff"
    readonly property color authFieldDisabledFillColor: darkMode ? "#1f1f1f" : "#f0f3f8"
    readonly property color authFieldBorderColor: darkMode ? "#4a4a4a" : "#d7e0ee"
    readonly property color authDividerColor: darkMode ? dividerColor : "#e5ebf4"
    readonly property color authAccentColor: "#327dff"
    readonly property color authAccentStrongColor: "#1f5fd5"
    readonly property color authAccentHoverColor: "#286ef1"
    readonly property color authAccentPressedColor: "#1a57c6"
    readonly property color authButtonDisabledColor: darkMode ? "#3a3a3a" : "#b9c7de"
    readonly property color authButtonTextColor: "#ffffff"
    readonly property color authErrorBackgroundColor: darkMode ? "#35191c" : "#fff3f2"
    readonly property color authErrorBorderColor: darkMode ? "#7a3b43" : "#f1c5c0"
    readonly property color authErrorTextColor: darkMode ? "#ffb0ad" : "#bf4b41"
    readonly property color authSuccessBackgroundColor: darkMode ? "#15301f" : "#eaf7ee"
    readonly property color authSuccessBorderColor: darkMode ? "#3b6f4d" : "#bee0c8"
    readonly property color authSuccessTextColor: darkMode ? "#9ad9af" : "#2c7a3f"
    readonly property color ownBubbleColor: darkMode ? "#3eb575" : "#95ec69"
    readonly property color otherBubbleColor: darkMode ? "#2c2c2c" : "#ededed"
    readonly property color dangerColor: darkMode ? "#ff8a8a" : "#d23030"
    readonly property color successColor: darkMode ? "#5fd3a0" : "#0aa388"

    // Keyboard focus: the ring a focused button, link or row draws just outside its shape
    // (FocusRing). It keeps its contrast on every surface of either theme.
    readonly property color focusRingColor: darkMode ? "#9cc8ff" : "#1f5fd5"
    readonly property int focusRingWidth: 2
    readonly property int focusRingOffset: 3

    // Size tokens (logical pixels; the font sizes are pixel sizes)
    readonly property int menuItemRadius: 14
    readonly property int menuItemHeight: 52
    readonly property int metaFontSize: 12
    readonly property int bodyFontSize: 15
    readonly property int emphasisFontSize: 16
    readonly property int sectionFontSize: 15
    readonly property int captionFontSize: 12

    // Font weight tokens (Qt 6 weight scale)
    readonly property int bodyFontWeight: Font.Normal
    readonly property int emphasisFontWeight: Font.Medium
    readonly property int strongFontWeight: Font.DemiBold
}
