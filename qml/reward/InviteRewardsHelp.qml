import QtQuick
import appclient

// How invitations pay: a short explanation and a fixed example (they spend 100, you earn 15).
Column {
    id: help

    property int sectionTitleSize: Theme.emphasisFontSize
    property int bodySize: Theme.bodyFontSize
    property int metaSize: Theme.metaFontSize
    property int rowRadius: Theme.menuItemRadius

    spacing: 10

    Text {
        x: 4
        width: parent.width - 4
        textFormat: Text.PlainText
        color: Theme.textColor
        font.pixelSize: help.sectionTitleSize
        font.weight: Theme.emphasisFontWeight
        text: Translations.t("invite_rewards_title")
    }
    Text {
        x: 4
        width: parent.width - 8
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        lineHeight: 1.4
        color: Theme.mutedTextColor
        font.pixelSize: help.bodySize
        text: Translations.t("invite_rewards_body")
    }
    Item {
        width: parent.width
        height: 82

        Rectangle {
            y: 6
            width: parent.width
            height: 76
            radius: help.rowRadius
            color: Theme.hoverBackgroundColor

            Row {
                anchors.centerIn: parent
                spacing: 36

                ExampleFigure {
                    label: Translations.t("invite_rewards_example_friend")
                    figure: "100"
                    figureColor: Theme.textColor
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    textFormat: Text.PlainText
                    font.pixelSize: 22
                    color: Theme.mutedTextColor
                    text: "→"
                }
                ExampleFigure {
                    label: Translations.t("invite_rewards_example_you")
                    figure: "15"
                    figureColor: Theme.accentColor
                }
            }
        }
    }

    component ExampleFigure: Column {
        id: figureColumn
        property string label
        property string figure
        property color figureColor

        width: 96
        spacing: 2

        Text {
            width: parent.width
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
            font.pixelSize: help.metaSize
            color: Theme.mutedTextColor
            text: figureColumn.label
        }
        Text {
            width: parent.width
            height: 28
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: 22
            font.weight: Theme.strongFontWeight
            color: figureColumn.figureColor
            text: figureColumn.figure
        }
    }
}
