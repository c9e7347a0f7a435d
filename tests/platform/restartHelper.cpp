// A stand-in for the restarted program. Reads its knobs from the environment the test sets:
//   TAVLO_TEST_HANDOFF_RECORD  file that receives {"answer", "arguments", "pid"} as JSON
//   TAVLO_TEST_HANDOFF_DELAY_MS  wait this long before connecting
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QSaveFile>
#include <QThread>

#include "utils/localSocketPath.h"

namespace {
// Bounds the connecting and the wait for an answer separately, so the two together can take about
// 10 s.
constexpr int kWaitMs = 5000;
}

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList arguments = QCoreApplication::arguments().mid(1);
  QString endpoint;
  for (const QString& argument : arguments) {
    if (argument.startsWith(QLatin1String("--elevation-handoff="))) {
      // The prefix is 20 characters long, so the endpoint is all that follows its equals sign; a
      // later such argument would win.
      endpoint = argument.mid(20);
    }
  }
  const int delayMs = qEnvironmentVariableIntValue("TAVLO_TEST_HANDOFF_DELAY_MS");
  if (delayMs > 0) {
    QThread::msleep(delayMs);
  }

  QByteArray answer;
  QLocalSocket socket;
  if (LocalSocketPath::connect(socket, endpoint, QIODevice::ReadWrite, kWaitMs)) {
    QElapsedTimer clock;
    clock.start();
    // Waits in slices of 100 ms, so that a whole line, a closed connection or the time limit ends
    // the loop soon.
    while (!socket.canReadLine() && clock.elapsed() < kWaitMs &&
           socket.state() == QLocalSocket::ConnectedState) {
      socket.waitForReadyRead(100);
    }
    // Without a connection the answer stays empty, and the record is still written.
    answer = socket.readAll();
  }

  QJsonObject record{{"answer", QString::fromUtf8(answer)},
                     {"arguments", QJsonArray::fromStringList(arguments)},
                     {"pid", QCoreApplication::applicationPid()}};
  // The file appears under its name only at commit(), so a test that polls for it does not read
  // half a record.
  QSaveFile file(qEnvironmentVariable("TAVLO_TEST_HANDOFF_RECORD"));
  if (!file.open(QIODevice::WriteOnly)) {
    return 2;
  }
  file.write(QJsonDocument(record).toJson(QJsonDocument::Compact));
  return file.commit() ? 0 : 2;
}
