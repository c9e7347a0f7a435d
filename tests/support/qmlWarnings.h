#pragma once

#include <QString>

class QQmlEngine;

// A QML warning is a defect. Once an engine is watched, every warning that comes from QML (a
// TypeError, a binding loop, an unqualified or missing member, a missing file, console.warn or
// console.error, a binding on a property that cannot notify) fails the running test, unless the
// test expects it (QTest::ignoreMessage, TestCase.ignoreWarning) or it is on the allow-list of
// what Qt 6.4 itself prints. The Quick Test harness and the real-window fixture watch theirs.
namespace QmlWarnings {

// Fails the test on the engine's warnings and installs a message handler, in front of the test
// framework's, that does the same for QML messages the engine does not report itself.
void watch(QQmlEngine* engine);

// Whether a message of `category` comes from the QML engine or from QML code.
bool isQmlWarning(const char* category, const QString& message);
// Whether `message` is on the allow-list.
bool isAllowed(const QString& message);

}  // namespace QmlWarnings
