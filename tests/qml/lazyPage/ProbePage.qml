import QtQuick

// A section that counts how often it is made and told it is active.
Item {
    property bool active: false
    property int activations: 0
    property int completions: 0
    onActiveChanged: {
        if (active)
            ++activations
    }
    Component.onCompleted: ++completions
}
