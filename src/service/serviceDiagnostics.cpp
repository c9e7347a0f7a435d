/*
 * Builds JSON records that trace a connection attempt and writes each one to the log.
 * logConnectionAttemptStart opens an attempt by restarting the timer and rebuilding startupRecord,
 * and logConnectionAttemptFinish closes it, doing nothing if no attempt is open. Both, like the
 * rejection and selector helpers, end in logConnectionEvent, which merges the caller's fields with
 * the service's current flags and a fresh query of the native core. Attempt starts, failures and
 * rejections ask for Full detail, while routine events stay short unless an error is present.
 */
#include "service/serviceDiagnostics.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonDocument>
#include <exception>

#include "dariro/authHandler.h"
#include "logger/diagnostics.h"
#include "logger/logger.h"
#include "platform/privilege_linux.h"
#include "service/nativeBridge.h"
#include "service/service.h"
#include "service/serviceRouting.h"
#include "utils/utils.h"

QString utcTimestampNow() { return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs); }

QJsonObject nativeStateJson() {
  QString message;
  const int state = queryNativeLifecycleState(message);
  // The position in this list is the numeric state, so the order must match the values
  // queryNativeLifecycleState returns. State 2 gives "running", while a negative value or one past
  // the end gives "unavailable" instead of an out-of-range read.
  static const QStringList kStateNames{QStringLiteral("stopped"), QStringLiteral("starting"),
                                       QStringLiteral("running"), QStringLiteral("stopping"),
                                       QStringLiteral("failed")};
  QJsonObject native;
  native.insert(QStringLiteral("state"), state >= 0 && state < kStateNames.size()
                                             ? kStateNames.at(state)
                                             : QStringLiteral("unavailable"));
  // Says where the state came from, so a reader can tell a stopped core from one that could not be
  // asked. A loader error takes precedence over the missing status export.
  QString reporting = QStringLiteral("singbox_status");
  if (!desktopNativeApi().loadError.isEmpty()) {
    reporting = QStringLiteral("native_loader");
  } else if (state == NativeLifecycleState::kNoStatusExport) {
    reporting = QStringLiteral("legacy_clash_only");
  }
  native.insert(QStringLiteral("reporting"), reporting);
  if (!message.isEmpty()) {
    native.insert(QStringLiteral("error"), message);
  }
  return native;
}

// Describes the file without opening it. A missing file still yields an entry, with size 0 and an
// empty modification time, so "exists" is what separates it from an empty file.
QJsonObject nativeLogReference(const QString& path, const QString& fromUtc, const QString& toUtc) {
  const QFileInfo info(path);
  const bool exists = info.exists();
  return QJsonObject{
      {QStringLiteral("file"), info.fileName()},
      {QStringLiteral("path"), path},
      {QStringLiteral("fromUtc"), fromUtc},
      {QStringLiteral("toUtc"), toUtc},
      {QStringLiteral("exists"), exists},
      {QStringLiteral("bytesAtEnd"), exists ? info.size() : qint64(0)},
      {QStringLiteral("lastModifiedUtc"),
       exists ? info.lastModified().toUTC().toString(Qt::ISODateWithMs) : QString()},
      {QStringLiteral("correlation"), QStringLiteral("time_window_only_not_native_attempt_id")}};
}

// Takes fields by value, so the additions below stay out of the caller's object. Keys set here
// replace caller keys of the same name; an "error" supplied by the caller is kept and also affects
// the level of detail.
void service::logConnectionEvent(const QString& event, QJsonObject fields,
                                 ConnectionDiagnosticDetail detail) const {
  const QJsonObject native = nativeStateJson();
  // A Normal event is raised to full context when either the native state or the caller reports a
  // non-empty error, so failures logged through a routine path still carry the selection and
  // account state.
  bool withContext = detail == ConnectionDiagnosticDetail::Full;
  if (!withContext) {
    withContext = !native.value(QStringLiteral("error")).toString().isEmpty() ||
                  !fields.value(QStringLiteral("error")).toString().isEmpty();
  }
  fields.insert(QStringLiteral("event"), event);
  // Written as text because JSON numbers are handled as doubles by many readers, which would round
  // a 64-bit counter above 2^53.
  fields.insert(QStringLiteral("generation"), QString::number(generation));
  fields.insert(QStringLiteral("disconnectGeneration"), QString::number(disconnectGeneration));
  // startupRecord outlives the attempt, so events after the finish still name the attempt they
  // followed. Its generation can differ from the current "generation" above once that counter has
  // moved on.
  if (!startupRecord.isEmpty()) {
    fields.insert(QStringLiteral("startupAttemptGeneration"),
                  startupRecord.value(QStringLiteral("attemptGeneration")));
  }
  fields.insert(QStringLiteral("startupActive"), startupActive);
  // -1 means the timer was never started. Finishing an attempt does not stop the timer, so later
  // events show the time since the last start.
  fields.insert(QStringLiteral("elapsedMs"),
                startupTimer.isValid() ? startupTimer.elapsed() : qint64(-1));
  fields.insert(QStringLiteral("connected"), connected);
  fields.insert(QStringLiteral("connecting"), connecting);
  fields.insert(QStringLiteral("disconnecting"), disconnecting);
  fields.insert(QStringLiteral("cleanupRequired"), cleanupRequired);
  fields.insert(QStringLiteral("coreStartIssued"), coreStartIssued);
  fields.insert(QStringLiteral("coreStopConfirmed"), coreStopConfirmed);
  fields.insert(QStringLiteral("selectorPending"), selectorPending);
  fields.insert(QStringLiteral("elevationPending"), elevationPending);
  // Present only while exiting is true; a value passed in by the caller is removed otherwise.
  if (exiting) {
    fields.insert(QStringLiteral("exiting"), true);
  } else {
    fields.remove(QStringLiteral("exiting"));
  }
  fields.insert(QStringLiteral("native"), native);
  if (withContext) {
    fields.insert(QStringLiteral("selectedOutbound"), selectedProxy);
    fields.insert(QStringLiteral("configuredDefault"), configuredDefault);
    fields.insert(QStringLiteral("authenticated"), ServiceRouting::isSignedIn());
    fields.insert(QStringLiteral("subscriptionSnapshotLoaded"), ServiceRouting::hasFetchedNodes());
    fields.insert(QStringLiteral("controller"), controller);
    if (!lastSelectorResult.isEmpty()) {
      fields.insert(QStringLiteral("lastSelector"), lastSelectorResult);
    }
  }
  Logger() << diagnosticLine(u"Service", u"ConnectionDiagnostic", event, fields);
}

// Call this after the prepared subscription, outbound and config are in place, since the record
// copies them as they stand now. startupRecord must be filled before the event is logged, because
// logConnectionEvent takes the attempt generation from it.
void service::logConnectionAttemptStart(const QString& source) {
  startupTimer.start();
  startupActive = true;
  // Results and paths of the previous attempt are dropped first, so they cannot be attached to
  // this one. If collecting the new paths throws, the list stays empty rather than stale.
  lastSelectorResult = QJsonObject();
  nativeLogPaths.clear();


  startupRecord = QJsonObject{
      {QStringLiteral("startedAtUtc"), utcTimestampNow()},
      {QStringLiteral("attemptGeneration"), QString::number(generation)},
      {QStringLiteral("source"), source},
      {QStringLiteral("subscriptionId"), QString::number(preparedSubscriptionId)},
      {QStringLiteral("outbound"), preparedOutbound},
      {QStringLiteral("auto"), preparedAuto},
      {QStringLiteral("tun"), m_tunEnabled},
      {QStringLiteral("localProxyPort"), localProxyPort},
      {QStringLiteral("elevated"), Privilege::hasNetAdminCapability()},
      {QStringLiteral("routeCount"), proxyTags.size()},
      {QStringLiteral("config"), QJsonObject{{QStringLiteral("storage"), QStringLiteral("memory")},
                                             {QStringLiteral("bytes"), currentConfig.textSize()}}},
      {QStringLiteral("configSource"), QStringLiteral("startup_memory")}};

  // A failure to find the log directory is noted in the record and does not stop the connection
  // attempt. The list is built locally and assigned whole, so nativeLogPaths never holds part of
  // it.
  try {
    const QStringList names{QStringLiteral("kernel.log.enc"), QStringLiteral("stderr.log.enc"),
                            QStringLiteral("stdout.log.enc")};
    QStringList paths;
    for (const QString& name : names) {
      paths.append(appDataDirectory() + QLatin1Char('/') + name);
    }
    nativeLogPaths = paths;
  } catch (const std::exception& error) {
    startupRecord.insert(QStringLiteral("logPathError"), QString::fromUtf8(error.what()));
  }

  if (!currentConfig.isEmpty()) {
    // A missing level yields an empty object, so the chain ends in Undefined when any key is
    // absent, and "configController" is then left out.
    const QJsonValue external = currentConfig.value(QStringLiteral("experimental"))
                                    .toObject()
                                    .value(QStringLiteral("clash_api"))
                                    .toObject()
                                    .value(QStringLiteral("external_controller"));
    if (!external.isUndefined()) {
      startupRecord.insert(QStringLiteral("configController"), external);
    }
    QJsonArray ruleFiles;
    const QJsonArray ruleSets = currentConfig.value(QStringLiteral("route"))
                                    .toObject()
                                    .value(QStringLiteral("rule_set"))
                                    .toArray();
    // Entries without a non-empty string path are skipped. With a loaded config "ruleFiles" is
    // written even when empty, so its absence means that there was no config to inspect.
    for (const QJsonValue& entry : ruleSets) {
      const QJsonValue path = entry.toObject().value(QStringLiteral("path"));
      if (path.isString() && !path.toString().isEmpty()) {
        ruleFiles.append(fileFingerprintJson(path.toString(), false));
      }
    }
    startupRecord.insert(QStringLiteral("ruleFiles"), ruleFiles);
  }

  logConnectionEvent(QStringLiteral("startup_begin"),
                     QJsonObject{{QStringLiteral("startup"), startupRecord}},
                     ConnectionDiagnosticDetail::Full);
}

// The startupActive check lets several end paths call this: the first one reports the outcome and
// the rest return without logging.
void service::logConnectionAttemptFinish(const QString& outcome, const QString& reason) {
  if (!startupActive) {
    return;
  }
  // Cleared before logging, so the finish record itself shows startupActive as false.
  startupActive = false;
  // Taken once, so the record's finish time and the end of the log time window are the same value.
  const QString finishedAt = utcTimestampNow();
  QJsonObject record{{QStringLiteral("outcome"), outcome},
                     {QStringLiteral("reason"), reason},
                     {QStringLiteral("finishedAtUtc"), finishedAt}};
  // Any outcome other than the exact text "connected" counts as a failure and adds references to
  // the native logs, covering the time from startedAtUtc to finishedAt.
  const bool success = outcome == QLatin1String("connected");
  if (!success) {
    const QString from = startupRecord.value(QStringLiteral("startedAtUtc")).toString();
    QJsonArray references;
    for (const QString& path : nativeLogPaths) {
      references.append(nativeLogReference(path, from, finishedAt));
    }
    record.insert(QStringLiteral("nativeLogReferences"), references);
  }
  logConnectionEvent(
      QStringLiteral("startup_finished"), record,
      success ? ConnectionDiagnosticDetail::Normal : ConnectionDiagnosticDetail::Full);
}

// Always returns false, so a caller with a bool result can log and refuse in one return statement.
// The caller's object is changed: it keeps the operation and reasonCode added here.
bool service::logOperationRejected(const QString& operation, const QString& reasonCode,
                                   QJsonObject& fields) {
  fields.insert(QStringLiteral("operation"), operation);
  fields.insert(QStringLiteral("reasonCode"), reasonCode);
  logConnectionEvent(QStringLiteral("operation_rejected"), fields,
                     ConnectionDiagnosticDetail::Full);
  return false;
}

// The local object is needed because the other overload takes a non-const reference, which cannot
// bind to a temporary.
bool service::logOperationRejected(const QString& operation, const QString& reasonCode) {
  QJsonObject fields;
  return logOperationRejected(operation, reasonCode, fields);
}

// Completes a selector request that began under startGeneration and logs it. The passed request
// object is extended in place.
void service::requestResultJson(const QString& outcome, quint64 startGeneration,
                                const QElapsedTimer& clock, QJsonObject& request) {
  request.insert(QStringLiteral("result"), outcome);
  request.insert(QStringLiteral("requestElapsedMs"), clock.elapsed());
  request.insert(QStringLiteral("generationChanged"), generation != startGeneration);
  // The result is kept only if the request belongs to the recorded attempt. With attemptGeneration
  // "7", a request started at 7 is stored even if generation is now 8, with generationChanged
  // true; one started at 6 is logged but not stored. Without a record the text is empty and
  // matches no number.
  if (startupRecord.value(QStringLiteral("attemptGeneration")).toString() ==
      QString::number(startGeneration)) {
    // Stored before logging, so a Full record for this event already shows it as "lastSelector".
    lastSelectorResult = request;
  }
  logConnectionEvent(QStringLiteral("selector_result"),
                     QJsonObject{{QStringLiteral("request"), request}},
                     outcome == QLatin1String("accepted") ? ConnectionDiagnosticDetail::Normal
                                                          : ConnectionDiagnosticDetail::Full);
}
