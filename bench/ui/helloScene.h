#pragma once

// The anchor of the window benchmarks: the smallest Qt Quick window, as large as the program's.
inline constexpr char kHelloSceneQml[] = R"(import QtQuick

Window {
    width: 400
    height: 900
    visible: true
    title: "Hello"

    Text {
        anchors.centerIn: parent
        text: "Hello, world"
    }
}
)";
