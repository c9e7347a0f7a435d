// Plays the restarted instance with the program's own receiving side of the hand-off, so the old
// side is checked against exactly what the new instance expects. Records {"accepted", "pid",
// "session" (in base64)} as JSON in the file named by TAVLO_TEST_HANDOFF_RECORD.
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include "main/singleInstance.h"
#include "platform/privilege_linux.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // The instance it plays was started with the capability on its file.
  Privilege::setNetAdminCapabilityForTesting(true);
  QString endpoint;
  for (const QString& argument : QCoreApplication::arguments()) {
    if (argument.startsWith(QLatin1String("--elevation-handoff="))) {
      endpoint = argument.mid(20);
    }
  }
  QByteArray session;
  const bool accepted = SingleInstance::waitForHandoff(endpoint, 5000, &session);
  QSaveFile file(qEnvironmentVariable("TAVLO_TEST_HANDOFF_RECORD"));
  if (!file.open(QIODevice::WriteOnly)) {
    return 2;
  }
  file.write(QJsonDocument(
                 QJsonObject{{"accepted", accepted},
                             {"pid", QCoreApplication::applicationPid()},
                             {"session", QString::fromLatin1(session.toBase64())}})
                 .toJson(QJsonDocument::Compact));
  return file.commit() ? 0 : 2;
}
