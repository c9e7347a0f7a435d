#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QString>
#include <QStringList>

// The development panel as a child process on a free loopback port, with the program's remote
// configuration pointed at it:
//
//   DevPanelProcess panel;
//   QVERIFY2(panel.start(QStringLiteral(TAVLO_DEVPANEL_BINARY)), qPrintable(panel.error()));
//   ... panel.origin() is "https://127.0.0.1:<port>" ...
//
// The panel is stopped when the object goes.
class DevPanelProcess {
 public:
  DevPanelProcess() = default;
  ~DevPanelProcess();
  DevPanelProcess(const DevPanelProcess&) = delete;
  DevPanelProcess& operator=(const DevPanelProcess&) = delete;

  // Starts `binary` on a free port with a control token of its own, waits for its "listening"
  // line and resets RemoteConfig to it. False with error() on failure.
  bool start(const QString& binary);
  void stop();

  // One request to the panel's control API ("/_control/..."), answered within 5 s.
  struct ControlReply {
    int status = 0;
    QJsonDocument body;
  };
  ControlReply control(const QByteArray& method, const QString& pathAndQuery,
                       const QJsonObject& body = {});

  // Before start(): with the quiet version document (the default) "/version.json" is scripted,
  // for good, to a document that offers nothing newer than the program (the panel's `update_url`
  // kept), so a window opens no update offer by itself. Tests of the version check and the
  // update switch it off and get the panel's own document (1.6.3 with its signed installer).
  void setQuietVersionDocument(bool quiet) { m_quietVersion = quiet; }
  // Before start(): more command-line arguments for the panel (e.g. "--installer", a path).
  void setExtraArguments(const QStringList& arguments) { m_extraArguments = arguments; }

  QString address() const { return m_address; }  // "127.0.0.1:<port>"
  QString origin() const { return QStringLiteral("https://") + m_address; }
  QString error() const { return m_error; }

 private:
  bool scriptQuietVersionDocument();

  QProcess m_process;
  QNetworkAccessManager m_network;
  QByteArray m_controlToken;
  QString m_address;
  QString m_error;
  bool m_quietVersion = true;
  QStringList m_extraArguments;
};
