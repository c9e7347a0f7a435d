#pragma once

#include <QJsonObject>
#include <QString>

// The program's only door to the proxy core library (singbox.so). `start` and `stop` are linked;
// the other exports are looked up by name in the file that holds `start`.

extern "C" {
using SingBoxStartConfigFn = char* (*)(const char* configuration);
using SingBoxStopFn = char* (*)();
using SingBoxStatusFn = int (*)(char* buffer, int size);
using SingBoxFreeStringFn = void (*)(char* text);
}

// The core's lifecycle as its status export reports it.
namespace NativeLifecycleState {
inline constexpr int kNoStatusExport = -1;
inline constexpr int kStopped = 0;
inline constexpr int kStarting = 1;
inline constexpr int kRunning = 2;
inline constexpr int kStopping = 3;
inline constexpr int kFailed = 4;
}  // namespace NativeLifecycleState

// The bound exports, built once per process and never changed afterwards.
struct DesktopNativeApi {
  SingBoxStartConfigFn startConfig = nullptr;
  // Null only in a build that does not link the core at all (some test executables); loadError
  // is set then, so callers that check loadError first never call it.
  SingBoxStopFn stop = nullptr;
  SingBoxStatusFn status = nullptr;
  SingBoxFreeStringFn freeString = nullptr;
  QString loadError;     // empty when the library can be used
  QJsonObject artifact;  // the "[Service][NativeArtifact]: " record
};

// Binds the exports on the first call (thread-safe) and logs the library's fingerprint.
const DesktopNativeApi& desktopNativeApi();

// The core's state (NativeLifecycleState); `message` gets the failure text when the state is 4.
int queryNativeLifecycleState(QString& message);

// Copies a string returned by the core and releases it; `fallback` when the core returned null.
QString takeNativeString(char* text, const QString& fallback);

// Removes the core's "cache.db", "cache.db-shm" and "cache.db-wal" from the application data
// folder; false when one of them exists and cannot be removed (the core may still hold it).
bool removeSingBoxCacheFiles();
// The same for a given folder; a folder that is empty or relative is never acted on (true).
bool removeSingBoxCacheFilesIn(const QString& directory);

// "path", "exists", and when readable "bytes" and (with `digest`) "sha256"; else "readError".
QJsonObject fileFingerprintJson(const QString& path, bool digest);
