// Plays the restarted, elevated instance: connects to the hand-off endpoint named on its command
// line, reads one line and writes what it saw to the file named by TAVLO_TEST_ELEVATED_RESULT.
#include <QCoreApplication>
#include <QFile>
#include <QLocalSocket>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList arguments = QCoreApplication::arguments().mid(1);
  QString endpoint;
  for (const QString& argument : arguments) {
    if (argument.startsWith(QLatin1String("--elevation-handoff="))) endpoint = argument.mid(20);
  }
  QByteArray line;
  QLocalSocket socket;
  socket.connectToServer(endpoint);
  if (socket.waitForConnected(5000)) {
    while (!socket.canReadLine() && socket.waitForReadyRead(5000)) {
    }
    line = socket.readLine();
  }
  QFile result(qEnvironmentVariable("TAVLO_TEST_ELEVATED_RESULT"));
  if (result.open(QIODevice::WriteOnly)) {
    result.write((arguments.contains(QLatin1String("--tun-enabled")) ? "tun " : "no-tun ") + line);
  }
  return line == "accepted\n" ? 0 : 1;
}
