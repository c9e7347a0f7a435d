// The settings file, whatever bytes it holds (it is the user's, and any program of theirs can
// write it): every value reads without harm, and as text (a file with a value Qt would decode
// from a data stream is moved aside before Qt reads it), the tray's close behaviour is one of its
// three, a remembered route reads as a route or as nothing, and a password or token that an
// earlier version left in the file is moved into the secret store and is gone from the file.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QSettings>
#include <QTemporaryDir>
#include <algorithm>

#include "app/appSettings.h"
#include "app/trayHandler.h"
#include "dariro/secretStore.h"
#include "dariro/subscribeRules.h"
#include "fuzzSupport.h"

namespace {

// A private configuration folder: the settings file is this run's own.
struct Setup {
  Setup() {
    FUZZ_CHECK(folder.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(folder.path()));
    path = appSettingsFilePath();
    FUZZ_CHECK(path.startsWith(folder.path()));
    FUZZ_CHECK(QDir().mkpath(QFileInfo(path).path()));
  }
  QTemporaryDir folder;
  QString path;
};

// What Qt reads from INI text without a data stream: texts, lists of them, "@ByteArray(...)",
// the geometry types, "@Invalid()".
bool readAsText(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::UnknownType:
    case QMetaType::QString:
    case QMetaType::QStringList:
    case QMetaType::QByteArray:
    case QMetaType::QRect:
    case QMetaType::QSize:
    case QMetaType::QPoint:
      return true;
    case QMetaType::QVariantList:
      return std::all_of(value.toList().cbegin(), value.toList().cend(), readAsText);
    default:
      return false;
  }
}

void readEveryValue() {
  QSettings settings = appSettings();
  const QLatin1StringView selections(SelectionKeys::kSelectionsPrefix);
  for (const QString& key : settings.allKeys()) {
    const QVariant value = settings.value(key);
    FUZZ_CHECK(readAsText(value));
    value.toBool();
    value.toLongLong();
    const QString text = value.toString();
    if (!key.startsWith(selections)) continue;
    const QString route = parseRememberedSelection(text);
    FUZZ_CHECK(route.isEmpty() || route == QLatin1String(SelectionKeys::kAutoValue) ||
               (route.startsWith(QLatin1String(SelectionKeys::kClusterPrefix)) &&
                !route.contains(u'\n') && !route.contains(QLatin1String("://"))));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup& setup = *new Setup;
  {
    QFile file(setup.path);
    FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    FUZZ_CHECK(file.write(reinterpret_cast<const char*>(data), qint64(size)) == qint64(size));
  }
  readEveryValue();

  const QString closeBehavior = TrayHandler(QIcon(), nullptr, false).closeBehavior();
  FUZZ_CHECK(closeBehavior == u"ask" || closeBehavior == u"exit" || closeBehavior == u"tray");

  bool plainSecrets = false;
  {
    QSettings settings = appSettings();
    plainSecrets = settings.contains(QStringLiteral("Auth/token")) ||
                   settings.contains(QStringLiteral("Auth/password"));
  }
  auto secrets = std::make_shared<MemorySecretStore>();
  SessionStorage(secrets).load(QStringLiteral("email"));
  QSettings after = appSettings();
  FUZZ_CHECK(!after.contains(QStringLiteral("Auth/token")) &&
             !after.contains(QStringLiteral("Auth/password")));
  FUZZ_CHECK(secrets->read(SessionSecrets::kEntryKey).found() == plainSecrets);

  // A refused file is kept beside it under the first free one of a hundred names: the next
  // input's must find one.
  takeKeptAsideSettingsFiles();
  const QFileInfo settingsFile(setup.path);
  for (const QString& aside :
       settingsFile.dir().entryList({settingsFile.fileName() + QStringLiteral(".refused*")}))
    FUZZ_CHECK(QFile::remove(settingsFile.dir().filePath(aside)));
  return 0;
}
