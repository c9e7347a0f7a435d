#include "qmlWarnings.h"

#include <QtTest/qtestcase.h>

#include <QCoreApplication>
#include <QQmlEngine>
#include <QQmlError>
#include <QRegularExpression>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <cstring>

namespace {

QtMessageHandler previousHandler = nullptr;
bool handlerInstalled = false;

// What Qt 6.4 itself prints from its own QML, never from the module's: each entry says why it is
// harmless. Empty while Qt prints nothing during the suite.
const QStringList& allowedPatterns() {
  static const QStringList patterns = {};
  return patterns;
}

// The sources of QML messages: QQmlError texts start with the file's URL (or "<Unknown File>"),
// the engine's helpers name themselves, console.* uses the "qml" and "js" categories.
const QRegularExpression kQmlMessage(QStringLiteral(
    R"(^(qrc:|file:|<Unknown File>|QQmlExpression:|QQmlComponent:|QQmlEngine:|QML ))"));

bool onGuiThread() {
  return QCoreApplication::instance() && QThread::currentThread() == qApp->thread();
}

// The test framework's own handler fails the test on a matching warning, after it has swallowed
// what the test declared as expected.
void failOn(const QString& message) {
  QTest::failOnWarning(QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(message) +
                                          QLatin1Char('$')));
}

void handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if ((type == QtWarningMsg || type == QtCriticalMsg) && onGuiThread() &&
      QmlWarnings::isQmlWarning(context.category, message) && !QmlWarnings::isAllowed(message)) {
    failOn(message);
    type = QtWarningMsg;
  }
  if (previousHandler) previousHandler(type, context, message);
}

// Only once the test framework logs does its handler lie beneath ours; a Quick Test starts
// logging with its first test case, after the engine exists, so the engine's warnings (above)
// cover the time before.
void installHandlerWhenLogging(QObject* owner) {
  if (handlerInstalled) return;
  auto* timer = new QTimer(owner);
  timer->setInterval(0);
  QObject::connect(timer, &QTimer::timeout, timer, [timer] {
    if (handlerInstalled) {
      timer->deleteLater();
      return;
    }
    if (!QTest::currentTestFunction()) return;
    handlerInstalled = true;
    previousHandler = qInstallMessageHandler(handler);
    timer->deleteLater();
  });
  timer->start();
}

}  // namespace

namespace QmlWarnings {

void watch(QQmlEngine* engine) {
  QObject::connect(engine, &QQmlEngine::warnings, engine, [](const QList<QQmlError>& errors) {
    for (const QQmlError& error : errors) {
      const QString text = error.toString();
      if (!isAllowed(text)) failOn(text);
    }
  });
  installHandlerWhenLogging(engine);
}

bool isQmlWarning(const char* category, const QString& message) {
  if (category && (std::strcmp(category, "qml") == 0 || std::strcmp(category, "js") == 0))
    return true;
  return kQmlMessage.match(message).hasMatch();
}

bool isAllowed(const QString& message) {
  for (const QString& pattern : allowedPatterns()) {
    if (QRegularExpression(pattern).match(message).hasMatch()) return true;
  }
  return false;
}

}  // namespace QmlWarnings
