#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QString>
#include <QStringList>

// The development panel as a child process on free loopback ports, reached as the program reaches
// the real panel: by name ("panel.tavlo.test"), through the process's local SOCKS5 proxy, whose
// resolver asks the panel's own name server.
//
//   DevPanelProcess panel;
//   QVERIFY2(panel.start(QStringLiteral(TAVLO_DEVPANEL_BINARY)), qPrintable(panel.error()));
//   ... panel.namedOrigin() is "https://panel.tavlo.test:<port>" ...
//
// Start it before anything creates a network manager of the back end (NetworkHandler, the QML
// engine): a manager made before the proxy listens never uses it. The panel is stopped when the
// object goes and ends with the test process; one panel per test process.
class DevPanelProcess {
 public:
  static constexpr char kHostName[] = "panel.tavlo.test";

  DevPanelProcess() = default;
  ~DevPanelProcess();
  DevPanelProcess(const DevPanelProcess&) = delete;
  DevPanelProcess& operator=(const DevPanelProcess&) = delete;

  // Starts `binary` with a free HTTPS port and a free name-server port and a control token of its
  // own, waits for its "listening" line, starts the process's local proxy with its resolver
  // pointed at the panel's name server and resets RemoteConfig to "panel.tavlo.test:<port>".
  // False with error() on failure.
  bool start(const QString& binary);
  // start() on the ports the development build's configuration names (the API host and the
  // resolver, 18443 and 18053), for tests that run the program itself as it is built.
  bool startOnBuildPorts(const QString& binary);
  void stop();

  // One request to the panel's control API ("/_control/..."), answered within 5 s. The test's own
  // channel: it goes to the address directly, not through the program's proxy.
  struct ControlReply {
    int status = 0;
    QJsonDocument body;
  };
  ControlReply control(const QByteArray& method, const QString& pathAndQuery,
                       const QJsonObject& body = {});
  // The questions the panel's name server answered for `name` (every one when empty): objects
  // with "transport", "name", "type" ("A", "AAAA", ...), "rcode" ("NOERROR", "REFUSED", ...).
  QJsonArray dnsQuestions(const QString& name = {});

  // Before start(): with quiet announcements (the default) "/v1/public/announcement/list" is
  // scripted, for good, to an empty list, so no pop-up announcement covers a window after a
  // sign-in. Tests of the announcements switch it off and get the panel's seeded ones.
  void setQuietAnnouncements(bool quiet) { m_quietAnnouncements = quiet; }
  // Before start(): with the quiet version document (the default, the panel's own) "/version.json"
  // offers nothing newer than the program, so a window opens no update offer by itself. Tests of
  // the version check and the update switch it off: the panel then offers 1.6.3
  // ("--latest-version"), its installer signed for that release.
  void setQuietVersionDocument(bool quiet) { m_quietVersion = quiet; }
  // Before start(): more command-line arguments for the panel (e.g. "--installer", a path).
  // A "--port" or "--dns-port" among them (the build's fixed ports) replaces the free one.
  void setExtraArguments(const QStringList& arguments) { m_extraArguments = arguments; }

  QString address() const { return m_address; }  // "127.0.0.1:<port>"
  QString origin() const { return QStringLiteral("https://") + m_address; }
  // "panel.tavlo.test:<port>" and "https://panel.tavlo.test:<port>"
  QString namedAddress() const;
  QString namedOrigin() const { return QStringLiteral("https://") + namedAddress(); }
  quint16 dnsPort() const { return m_dnsPort; }
  QString error() const { return m_error; }

 private:
  bool startOnce(const QString& binary);
  bool scriptQuietDefaults();
  // The panel gives `body` for `path` from now on, whatever the query.
  bool scriptForGood(const QString& path, const QJsonObject& body);

  QProcess m_process;
  QNetworkAccessManager m_network;
  QByteArray m_controlToken;
  QString m_address;
  quint16 m_dnsPort = 0;
  QString m_error;
  bool m_quietVersion = true;
  bool m_quietAnnouncements = true;
  QStringList m_extraArguments;
};
