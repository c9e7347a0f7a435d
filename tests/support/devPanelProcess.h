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

  QString address() const { return m_address; }  // "127.0.0.1:<port>"
  QString origin() const { return QStringLiteral("https://") + m_address; }
  QString error() const { return m_error; }

 private:
  QProcess m_process;
  QNetworkAccessManager m_network;
  QByteArray m_controlToken;
  QString m_address;
  QString m_error;
};
