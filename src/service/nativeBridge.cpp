#include "service/nativeBridge.h"

#include <dlfcn.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStandardPaths>
#include <array>
#include <cstring>

#include "logger/logger.h"
#include "utils/regularFile.h"

// The core's linked exports. They are weak references so that executables which link the back-end
// library without the core (most test programs) still link; the program itself links singbox.so,
// which resolves them, and a build without the core reports the load error below instead.
extern "C" {
__attribute__((weak)) char* start(const char* configuration);
__attribute__((weak)) char* stop();
}

namespace {

constexpr int kStatusBufferSize = 4096;
// Far above the core library and the rule sets; a larger file there is not ours.
constexpr qint64 kMaxFingerprintedBytes = qint64(1) << 30;

const QString kMissingStartConfig = QStringLiteral(
    "The packaged sing-box library does not support in-memory configuration "
    "(singbox_start_config). Update the native library with the application.");

DesktopNativeApi bindNativeApi() {
  DesktopNativeApi api;
  api.stop = &::stop;

  QString libraryPath;
  Dl_info info{};
  const void* startAddress = reinterpret_cast<const void*>(&::start);
  if (startAddress != nullptr && dladdr(startAddress, &info) != 0 && info.dli_fname != nullptr &&
      info.dli_fname[0] != '\0') {
    libraryPath = QFile::decodeName(info.dli_fname);
    // The file is already loaded (it holds `start`); this only takes a handle to search it.
    if (void* handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD)) {
      api.startConfig =
          reinterpret_cast<SingBoxStartConfigFn>(dlsym(handle, "singbox_start_config"));
      api.status = reinterpret_cast<SingBoxStatusFn>(dlsym(handle, "singbox_status"));
      api.freeString = reinterpret_cast<SingBoxFreeStringFn>(dlsym(handle, "singbox_free_string"));
    }
  }
  if (api.startConfig == nullptr && api.loadError.isEmpty()) api.loadError = kMissingStartConfig;

  api.artifact = fileFingerprintJson(libraryPath, true);
  api.artifact.insert(QStringLiteral("startExport"), api.startConfig != nullptr);
  api.artifact.insert(QStringLiteral("stopExport"), api.stop != nullptr);
  api.artifact.insert(QStringLiteral("statusExport"), api.status != nullptr);
  api.artifact.insert(QStringLiteral("freeStringExport"), api.freeString != nullptr);
  if (!api.loadError.isEmpty()) api.artifact.insert(QStringLiteral("loadError"), api.loadError);

  Logger() << "[Service][NativeArtifact]: "
           << QJsonDocument(api.artifact).toJson(QJsonDocument::Compact);
  if (api.loadError.isEmpty() && api.status == nullptr) {
    Logger() << "[Service][Native]: Loaded sing-box has no lifecycle status export; using legacy "
                "Clash-only readiness. Asynchronous startup errors may be available only in native "
                "files. Empty start return or empty kernel/stderr logs are not proof of native "
                "startup success.";
  }
  return api;
}

}  // namespace

const DesktopNativeApi& desktopNativeApi() {
  static const DesktopNativeApi api = bindNativeApi();
  return api;
}

int queryNativeLifecycleState(QString& message) {
  message.clear();
  const DesktopNativeApi& api = desktopNativeApi();
  if (!api.loadError.isEmpty()) {
    message = api.loadError;
    return NativeLifecycleState::kFailed;
  }
  if (api.status == nullptr) return NativeLifecycleState::kNoStatusExport;

  std::array<char, kStatusBufferSize> buffer{};
  const int state = api.status(buffer.data(), kStatusBufferSize);
  buffer.back() = '\0';  // whatever the core wrote, the text ends inside the buffer
  switch (state) {
    case NativeLifecycleState::kFailed: {
      message = QString::fromUtf8(buffer.data(), qsizetype(std::strlen(buffer.data())));
      if (message.isEmpty()) message = QStringLiteral("sing-box failed to start");
      return NativeLifecycleState::kFailed;
    }
    case NativeLifecycleState::kStopped:
    case NativeLifecycleState::kStarting:
    case NativeLifecycleState::kRunning:
    case NativeLifecycleState::kStopping:
      return state;
    default:
      message = QStringLiteral("sing-box returned an unknown lifecycle state: %1").arg(state);
      return NativeLifecycleState::kFailed;
  }
}

QString takeNativeString(char* text, const QString& fallback) {
  if (text == nullptr) return fallback;
  const QString copy = QString::fromUtf8(text);
  // Without the export the string cannot be released safely by us; it is left to the core.
  if (const SingBoxFreeStringFn release = desktopNativeApi().freeString) release(text);
  return copy;
}

bool removeSingBoxCacheFiles() {
  return removeSingBoxCacheFilesIn(
      QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
}

bool removeSingBoxCacheFilesIn(const QString& directory) {
  // An unknown data folder must never turn into "/cache.db" or a path relative to the working
  // folder: there is then no cache file of ours to remove.
  if (directory.isEmpty() || !QDir::isAbsolutePath(directory)) {
    Logger() << "[Service] Application data folder is unknown; sing-box cache files left alone";
    return true;
  }
  const QString base = directory + QStringLiteral("/cache.db");
  bool removed = true;
  for (const QString& path : {base, base + QStringLiteral("-shm"), base + QStringLiteral("-wal")}) {
    if (QFile::exists(path) && !QFile::remove(path)) {
      Logger() << "[Service] Failed to remove sing-box cache file:" << path;
      removed = false;
    }
  }
  return removed;
}

QJsonObject fileFingerprintJson(const QString& path, bool digest) {
  QJsonObject record;
  record.insert(QStringLiteral("path"), path);
  record.insert(QStringLiteral("exists"), QFileInfo::exists(path));
  if (path.isEmpty()) {
    // No library file (a program built without the core): there is nothing to open, and opening
    // a nameless file only makes Qt warn. The record reads as that open would have left it.
    record.insert(QStringLiteral("readError"), QStringLiteral("No file name specified"));
    return record;
  }
  // The rule sets lie in the user's data folder: whatever is there now must not hold this up.
  const RegularFile opened = RegularFile::open(path, kMaxFingerprintedBytes, FinalLink::Follow);
  QFile file;
  if (!opened.opened() ||
      !file.open(*opened.fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
    record.insert(QStringLiteral("readError"), opened.opened() ? file.errorString()
                                               : opened.status == RegularFile::Status::Missing
                                                   ? QStringLiteral("No such file or directory")
                                                   : opened.reason);
    return record;
  }
  record.insert(QStringLiteral("bytes"), opened.size);
  if (digest) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (hash.addData(&file))
      record.insert(QStringLiteral("sha256"), QString::fromLatin1(hash.result().toHex()));
    else
      record.insert(QStringLiteral("readError"), file.errorString());
  }
  return record;
}
