import QtQuick
import appclient
import QtQuick.Layouts

// One row per password rule (length, letter, number): a ✓ or ○ mark and the rule's text, in the
// satisfied or unsatisfied colours.
ColumnLayout {
    id: checklist

    property bool lengthMet: false
    property bool letterMet: false
    property bool numberMet: false
    property int minLength: 8
    property int maxLength: 64

    component RequirementRow: RowLayout {
        property bool met: false
        property string label: ""
        Layout.fillWidth: true
        spacing: 8

        Text {
            objectName: "mark"
            text: parent.met ? "\u2713" : "\u25CB"
            textFormat: Text.PlainText
            color: parent.met ? Theme.authAccentStrongColor : Theme.authMutedTextColor
            font.pixelSize: 13
            font.weight: Theme.emphasisFontWeight
        }
        Text {
            Layout.fillWidth: true
            text: parent.label
            textFormat: Text.PlainText
            color: parent.met ? Theme.authTextColor : Theme.authMutedTextColor
            font.pixelSize: 12
            font.weight: Theme.bodyFontWeight
            wrapMode: Text.WordWrap
        }
    }

    Layout.fillWidth: true
    Layout.leftMargin: 2
    Layout.topMargin: 2
    Layout.bottomMargin: 4
    spacing: 5

    RequirementRow {
        objectName: "lengthRequirement"
        met: checklist.lengthMet
        label: Translations.t("password_requirement_length").arg(checklist.minLength)
                                                               .arg(checklist.maxLength)
    }
    RequirementRow {
        objectName: "letterRequirement"
        met: checklist.letterMet
        label: Translations.t("password_requirement_letter")
    }
    RequirementRow {
        objectName: "numberRequirement"
        met: checklist.numberMet
        label: Translations.t("password_requirement_number")
    }
}
