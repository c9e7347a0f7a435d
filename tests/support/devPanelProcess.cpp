#include "devPanelProcess.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTimer>
#include <QUdpSocket>
#include <csignal>

#include "network/remoteConfig.h"
#include "testEnvironment.h"

namespace {

// A port that is free on 127.0.0.1 for UDP and TCP right now. The panel binds it a moment later;
// start() tries again with another port if someone took it meanwhile.
quint16 freeDnsPort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    QUdpSocket udp;
    if (!udp.bind(QHostAddress::LocalHost, 0)) continue;
    QTcpServer tcp;
    if (tcp.listen(QHostAddress::LocalHost, udp.localPort())) return udp.localPort();
  }
  return 0;
}

// The process's local proxy asks one name server for its whole life, so every panel a test
// process starts after the first serves its names on the same port (the earlier one is stopped).
quint16 processDnsPort = 0;

}  // namespace

DevPanelProcess::~DevPanelProcess() { stop(); }

QString DevPanelProcess::namedAddress() const {
  return QStringLiteral("%1:%2").arg(QLatin1String(kHostName), m_address.section(':', 1));
}

bool DevPanelProcess::start(const QString& binary) {
  m_controlToken = QByteArray::number(QRandomGenerator::global()->generate64(), 16);
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (startOnce(binary)) {
      if (!TestEnvironment::routeThroughAppResolver(m_dnsPort, &m_error)) return false;
      processDnsPort = m_dnsPort;
      RemoteConfig::resetInstanceForTesting({namedAddress()});
      return scriptQuietDefaults();
    }
    stop();
  }
  return false;
}

bool DevPanelProcess::startOnBuildPorts(const QString& binary) {
  static const QString kBuildAddress = QStringLiteral("127.0.0.1:18443");
  m_extraArguments = QStringList{QStringLiteral("--port"), QStringLiteral("18443"),
                                 QStringLiteral("--dns-port"), QStringLiteral("18053")} +
                     m_extraArguments;
  if (!start(binary)) return false;
  if (m_address == kBuildAddress) return true;
  m_error = QStringLiteral("the panel listens on %1, not on %2").arg(m_address, kBuildAddress);
  stop();
  return false;
}

bool DevPanelProcess::startOnce(const QString& binary) {
  // Ports among the extra arguments (the build's fixed ones) replace the free ones: the panel is
  // told each port once, and the process's resolver asks the name server the panel runs.
  const qsizetype givenPort = m_extraArguments.indexOf(QStringLiteral("--port"));
  const qsizetype givenDnsPort = m_extraArguments.indexOf(QStringLiteral("--dns-port"));
  if (givenDnsPort >= 0)
    m_dnsPort = m_extraArguments.value(givenDnsPort + 1).toUShort();
  else
    m_dnsPort = processDnsPort != 0 ? processDnsPort : freeDnsPort();
  if (m_dnsPort == 0) {
    m_error = QStringLiteral("no free port for the panel's name server");
    return false;
  }
  m_process.setProgram(binary);
  // The panel ends with the process that started it, however that ends (a test or a bench
  // stopped by a signal would otherwise leave it holding its ports).
  m_process.setChildProcessModifier([parent = ::getpid()] {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
  });
  QStringList arguments;
  if (givenPort < 0) arguments << QStringLiteral("--port") << QStringLiteral("0");
  if (givenDnsPort < 0) arguments << QStringLiteral("--dns-port") << QString::number(m_dnsPort);
  arguments << QStringLiteral("--control-token") << QString::fromLatin1(m_controlToken);
  if (!m_quietVersion) arguments << QStringLiteral("--latest-version") << QStringLiteral("1.6.3");
  m_process.setArguments(arguments + m_extraArguments);
  m_process.start();
  if (!m_process.waitForStarted(5000)) {
    m_error = QStringLiteral("the panel did not start: ") + m_process.errorString();
    return false;
  }
  const QDeadlineTimer deadline(10000);
  while (!m_process.canReadLine() && m_process.state() == QProcess::Running &&
         !deadline.hasExpired()) {
    m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
  }
  const QString first = QString::fromLatin1(m_process.readLine()).trimmed();
  static const QRegularExpression listening(QStringLiteral("^listening (127\\.0\\.0\\.1:\\d+)$"));
  const QRegularExpressionMatch match = listening.match(first);
  if (!match.hasMatch()) {
    m_error = QStringLiteral("unexpected first line of the panel: ") + first +
              QString::fromLocal8Bit(m_process.readAllStandardError());
    return false;
  }
  m_address = match.captured(1);
  return true;
}

bool DevPanelProcess::scriptQuietDefaults() {
  if (m_quietAnnouncements) {
    const QJsonObject emptyList{
        {"code", 200},
        {"msg", "success"},
        {"data", QJsonObject{{"announcements", QJsonArray()}, {"total", 0}}}};
    if (!scriptForGood(QStringLiteral("/v1/public/announcement/list"), emptyList)) return false;
  }
  return true;
}

bool DevPanelProcess::scriptForGood(const QString& path, const QJsonObject& body) {
  const ControlReply reply = control("POST", QStringLiteral("/_control/script"),
                                     {{"path", path}, {"sticky", true}, {"body", body}});
  if (reply.status == 200) return true;
  m_error =
      QStringLiteral("the panel refused the quiet reply for %1: %2").arg(path).arg(reply.status);
  return false;
}

void DevPanelProcess::stop() {
  if (m_process.state() == QProcess::NotRunning) return;
  m_process.terminate();
  if (!m_process.waitForFinished(5000)) {
    m_process.kill();
    m_process.waitForFinished(2000);
  }
}

DevPanelProcess::ControlReply DevPanelProcess::control(const QByteArray& method,
                                                       const QString& pathAndQuery,
                                                       const QJsonObject& body) {
  QNetworkRequest request(QUrl(origin() + pathAndQuery));
  request.setRawHeader("X-Control-Token", m_controlToken);
  request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
  QNetworkReply* reply = m_network.sendCustomRequest(
      request, method,
      body.isEmpty() ? QByteArray() : QJsonDocument(body).toJson(QJsonDocument::Compact));
  // Scripts carry bodies of many MiB, which a loaded runner's Debug panel takes seconds to read.
  // Not QSignalSpy::wait: once the test function has failed it returns at once, and the clean-up
  // a failed function still asks for (its script taken back) would not reach the panel, failing
  // the functions after it too.
  if (!reply->isFinished()) {
    QEventLoop loop;
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
  }
  ControlReply result;
  result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  result.body = QJsonDocument::fromJson(reply->readAll());
  reply->deleteLater();
  return result;
}

QJsonArray DevPanelProcess::dnsQuestions(const QString& name) {
  const QString query = name.isEmpty() ? QString() : QStringLiteral("?name=") + name;
  return control("GET", QStringLiteral("/_control/dns") + query)
      .body.object()
      .value(QStringLiteral("questions"))
      .toArray();
}
