import QtQuick
import QtQuick.Controls
import appclient
import "settingsOptions.js" as SettingsOptions

// Section 4 of the shell: language, appearance, tunnel mode, routing, LAN sharing, the log upload
// and the update check at start-up. The page keeps no setting of its own: every mark is computed
// from the owner of the choice (Translations, Theme, appConfig) and every click is written
// straight back to it, so a choice made elsewhere shows here at once.
Item {
    id: settingsPage

    // True while section 4 is the visible section; set by the shell.
    property bool active: false
    readonly property int optionHeight: 64
    readonly property int sectionSpacing: 24

    readonly property var languageOptions: Translations.supportedLanguages
    readonly property var appearanceOptions: SettingsOptions.appearanceOptions()
    readonly property var tunnelOptions: SettingsOptions.tunnelOptions()
    readonly property var routingOptions: SettingsOptions.routingOptions()
    readonly property var lanOptions: SettingsOptions.lanOptions()

    // The Upload Logs row and the dialog's Confirm.
    readonly property bool uploadAllowed: auth.isLoggedIn && !service.isUploadingLogs

    readonly property alias flickable: flickable
    readonly property alias uploadLogsRow: uploadLogsRow
    readonly property alias startupUpdateRow: startupUpdateRow
    readonly property alias uploadDialog: uploadDialog

    // The user confirmed the upload while signed in and while no upload runs; the shell calls
    // service.uploadLogs() and shows the outcome.
    signal uploadLogsRequested()

    function optionBackground(isSelected, isHovered, isDown) {
        if (isSelected)
            return Theme.activeBackgroundColor
        if (isDown || isHovered)
            return Theme.hoverBackgroundColor
        return "transparent"
    }

    // A binding over this follows the port of the latest connection attempt.
    function optionDescription(option) {
        return SettingsOptions.describe(Translations.t(option.descriptionKey), option,
                                        service.localProxyPort)
    }

    // Whether the option's value is its owner's current value. Records are told apart by the
    // field that carries their value.
    function isSelected(option) {
        if (option.code !== undefined)
            return Translations.currentLanguage === option.code
        if (option.dark !== undefined)
            return Theme.darkMode === option.dark
        if (option.tunEnabled !== undefined)
            return appConfig.tunEnabled === option.tunEnabled
        if (option.noRules !== undefined)
            return appConfig.noRules === option.noRules
        if (option.lanProxy !== undefined)
            return appConfig.lanProxy === option.lanProxy
        return false
    }

    // Writes the option's value to its owner, which stores and announces only a change. The
    // language that came from the system locale is stored by its first click as the user's choice.
    function choose(option) {
        if (option.code !== undefined) {
            if (Translations.currentLanguage !== option.code || !Translations.hasLanguagePreference)
                Translations.setLanguagePreference(option.code)
        } else if (option.dark !== undefined) {
            Theme.darkMode = option.dark
        } else if (option.tunEnabled !== undefined) {
            appConfig.tunEnabled = option.tunEnabled
        } else if (option.noRules !== undefined) {
            appConfig.noRules = option.noRules
        } else if (option.lanProxy !== undefined) {
            appConfig.lanProxy = option.lanProxy
        }
    }

    function openUploadDialog() {
        if (uploadAllowed)
            uploadDialog.open()
    }

    // The dialog has closed already; the state may have moved while it was open.
    function confirmUpload() {
        if (auth.isLoggedIn && !service.isUploadingLogs)
            uploadLogsRequested()
    }

    onActiveChanged: {
        if (!active)
            uploadDialog.close()
    }

    Component {
        id: optionDelegate

        SettingsOptionRow {
            id: optionRow

            required property var modelData

            objectName: "option_" + (languageRow ? modelData.code : modelData.titleKey)
            languageRow: modelData.code !== undefined
            selected: settingsPage.isSelected(modelData)
            badge: languageRow ? modelData.badge : ""
            iconSource: languageRow ? "" : modelData.icon
            title: languageRow ? modelData.nativeLabel : Translations.t(modelData.titleKey)
            description: languageRow ? "" : settingsPage.optionDescription(modelData)
            // Every description wraps: cut short at the smallest window it said half of what
            // the choice does (an address would lose its port).
            wrapDescription: !languageRow
            rowHeight: settingsPage.optionHeight
            backgroundColor: settingsPage.optionBackground(optionRow.selected, optionRow.hovered,
                                                           optionRow.down)
            onClicked: settingsPage.choose(modelData)
        }
    }

    // Tab brings each row into view.
    FocusInView { flickable: flickable }

    Flickable {
        id: flickable
        anchors.fill: parent
        clip: true
        boundsBehavior: Flickable.DragOverBounds
        contentWidth: width
        contentHeight: content.implicitHeight

        Column {
            id: content
            width: flickable.width
            spacing: settingsPage.sectionSpacing

            SettingsSection {
                objectName: "languageSection"
                width: content.width
                title: Translations.t("language")
                subtitle: Translations.t("language_subtitle")
                Repeater {
                    model: settingsPage.languageOptions
                    delegate: optionDelegate
                }
            }

            SettingsSection {
                objectName: "appearanceSection"
                width: content.width
                title: Translations.t("appearance")
                subtitle: Translations.t("appearance_subtitle")
                Repeater {
                    model: settingsPage.appearanceOptions
                    delegate: optionDelegate
                }
            }

            SettingsSection {
                objectName: "tunnelSection"
                width: content.width
                title: Translations.t("tunnel")
                subtitle: Translations.t("tunnel_subtitle")
                Repeater {
                    model: settingsPage.tunnelOptions
                    delegate: optionDelegate
                }
            }

            SettingsSection {
                objectName: "routingSection"
                width: content.width
                title: Translations.t("routing")
                subtitle: Translations.t("routing_subtitle")
                Repeater {
                    model: settingsPage.routingOptions
                    delegate: optionDelegate
                }
            }

            SettingsSection {
                objectName: "lanSection"
                width: content.width
                title: Translations.t("lan_sharing")
                subtitle: Translations.t("lan_sharing_subtitle")
                Repeater {
                    model: settingsPage.lanOptions
                    delegate: optionDelegate
                }
            }

            SettingsSection {
                objectName: "diagnosticsSection"
                width: content.width
                title: Translations.t("diagnostics")
                subtitle: Translations.t("diagnostics_subtitle")
                UploadLogsRow {
                    id: uploadLogsRow
                    objectName: "uploadLogsRow"
                    signedIn: auth.isLoggedIn
                    uploading: service.isUploadingLogs
                    rowHeight: settingsPage.optionHeight
                    backgroundColor: settingsPage.optionBackground(false, uploadLogsRow.hovered,
                                                                   uploadLogsRow.down)
                    onClicked: settingsPage.openUploadDialog()
                }
            }

            SettingsSection {
                objectName: "appUpdatesSection"
                width: content.width
                title: Translations.t("app_updates")
                wrapHeading: false
                StartupUpdateRow {
                    id: startupUpdateRow
                    objectName: "startupUpdateRow"
                    value: appConfig.checkUpdatesOnStartup
                    rowHeight: settingsPage.optionHeight
                    backgroundColor: settingsPage.optionBackground(false,
                                                                   startupUpdateRow.eitherHovered,
                                                                   startupUpdateRow.eitherPressed)
                    onToggleRequested: function (checked) {
                        appConfig.checkUpdatesOnStartup = checked
                    }
                }
            }

            Item {
                width: 1
                height: 12
            }
        }
    }

    UploadLogsDialog {
        id: uploadDialog
        objectName: "uploadLogsDialog"
        parent: settingsPage.Window.window ? settingsPage.Window.window.contentItem : settingsPage
        confirmEnabled: settingsPage.uploadAllowed
        onConfirmed: settingsPage.confirmUpload()
    }
}
