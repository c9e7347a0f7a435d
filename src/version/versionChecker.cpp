/*
 * Fetches a JSON version document and works out from it whether the running build is below the
 * required minimum and whether a newer release is offered. Both public check methods go through
 * startCheck, which allows one request at a time; the reply then passes through onCheckFinished to
 * applyVersionResponse or finishWithError. Each of these ends in completeCheck, which starts the
 * cooldown and announces the end. A check without a usable minimum never requires an update.
 * Setters emit a change signal only when the value differs, except setLatestRelease, which emits
 * on each call.
 */
#include "version/versionChecker.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QMetaMethod>
#include <QRegularExpression>
#include <QUrl>

#include "logger/logger.h"
#include "network/apiClient.h"
#include "network/networkError.h"
#include "network/remoteConfig.h"
#include "network/replyLimits.h"
#include "utils/appIdentity.h"

namespace {

VersionChecker* checkerInstance = nullptr;

// Seconds of pause left: 30 right after a completion, 1 in its last second, 0 from 30000 ms on.
int remainingSeconds(qint64 elapsedMs) {
  return int(qMax<qint64>(0, (VersionChecker::kCooldownMs + 999 - elapsedMs) / 1000));
}

// Counts from the first call, so a change of the system's date or time does not shorten or stretch
// the pause. The first value can be 0, which is why a negative start, not 0, stands for no
// completed check.
qint64 monotonicNowMs() {
  static QElapsedTimer clock = [] {
    QElapsedTimer started;
    started.start();
    return started;
  }();
  return clock.elapsed();
}

// A missing key and a value that is not a string both give empty text, so a bare number as
// "latest_version" counts as absent.
QString documentText(const QJsonObject& object, const QString& key) {
  return object.value(key).toString().trimmed();
}

}  // namespace

VersionChecker* VersionChecker::instance() {
  // Created on first use; lives until the process exits.
  if (!checkerInstance) checkerInstance = new VersionChecker();
  return checkerInstance;
}

// Pointers obtained from instance() before this call are left dangling, so fetch the instance
// again afterwards.
void VersionChecker::resetInstanceForTesting() {
  delete checkerInstance;
  checkerInstance = new VersionChecker();
}

VersionChecker::VersionChecker()
    : QObject(nullptr), m_cooldownTicker(new QTimer(this)), m_nowMs(&monotonicNowMs) {
  m_cooldownTicker->setObjectName(QStringLiteral("cooldownTicker"));
  m_cooldownTicker->setInterval(kCooldownTickMs);
  connect(m_cooldownTicker, &QTimer::timeout, this, &VersionChecker::onCooldownTick);
}

void VersionChecker::setCooldownClockForTesting(std::function<qint64()> nowMs, int tickIntervalMs) {
  m_nowMs = std::move(nowMs);
  m_cooldownTicker->setInterval(tickIntervalMs);
}

QString VersionChecker::currentVersion() const {
  return QString::fromLatin1(AppIdentity::kVersion);
}

qint64 VersionChecker::cooldownElapsedMs() const { return m_nowMs() - m_cooldownStartMs; }

// Worked out from the clock at each read; the ticker only prompts listeners to read again. Nothing
// breaks if ticks are late or the ticker is stopped.
int VersionChecker::checkCooldownRemaining() const {
  return m_cooldownStartMs < 0 ? 0 : remainingSeconds(cooldownElapsedMs());
}

// Skips the cooldown test, unlike checkForUpdates, but its completion starts a new cooldown all
// the same.
void VersionChecker::checkMinimumSupportedVersion() { startCheck(false); }

void VersionChecker::checkForUpdates() {
  if (checkCooldownRemaining() > 0) return;
  startCheck(true);
}

void VersionChecker::exitApplication() {
  // The ordinary quit request: the connection service intercepts it and disconnects first.
  QCoreApplication::quit();
}

void VersionChecker::startCheck(bool manual) {
  // A request during a running check is dropped before the manual flag is touched, so the running
  // check still reports its own origin: a manual request made during an automatic check ends in
  // checkFinished(false).
  if (m_isChecking) return;
  m_currentCheckManual = manual;
  setText(m_errorMessage, QString(), &VersionChecker::errorMessageChanged);
  setGateFlag(m_isChecking, true, &VersionChecker::isCheckingChanged);
  ApiClient::sendWithFailover(
      RemoteConfig::instance()->versionUrls(),
      [](const QString& endpoint) {
        NetworkRequest request;
        request.method = QByteArrayLiteral("GET");
        request.url = QUrl(endpoint, QUrl::TolerantMode);
        request.rawHeaders[QByteArrayLiteral("Accept")] = QByteArrayLiteral("application/json");
        request.transferTimeoutMs = kRequestTimeoutMs;
        request.attemptTimeoutMs = kRequestTimeoutMs;
        request.manualRedirects = 0;
        request.maxBodyBytes = ReplyLimits::kHostDocument;
        return request;
      },
      [](const NetworkResult& result) {
        // An answer is accepted only when it is a JSON object, so an HTML page delivered without a
        // transport error does not pass for a version document.
        return !result.error.has_value() && result.json().isObject();
      },
      this, [this](const NetworkResult& result) { onCheckFinished(result); }, {});
}

void VersionChecker::onCheckFinished(const NetworkResult& result) {
  if (result.error.has_value()) {
    finishWithError(userErrorMessage(*result.error));
    return;
  }
  // A body that is not JSON gives the null document (and the transport's diagnostic line).
  const QJsonDocument document = result.json();
  if (!document.isObject()) {
    finishWithError(QStringLiteral("Invalid version response"));
    return;
  }
  applyVersionResponse(document.object());
}

void VersionChecker::applyVersionResponse(const QJsonObject& document) {
  const QString appVersion = currentVersion();

  const QString website = documentText(document, QStringLiteral("update_url"));
  const bool websiteAcceptable = isAcceptableUrl(website, false);
  // An unacceptable address leaves the previous m_updateUrl in place. The error for it is set
  // further down, and only if the minimum is usable.
  if (websiteAcceptable) setText(m_updateUrl, website, &VersionChecker::updateUrlChanged);

  const QString latest = documentText(document, QStringLiteral("latest_version"));
  const QString linuxAddress = document.value(QStringLiteral("download_urls"))
                                   .toObject()
                                   .value(QStringLiteral("linux"))
                                   .toString()
                                   .trimmed();
  // The release part is judged apart from the minimum, so an unusable min_version does not
  // withdraw a valid offer. A valid version with a refused download address is still stored, with
  // an empty address.
  const bool releaseValid =
      parseVersion(latest).has_value() && parseVersion(appVersion).has_value();
  setLatestRelease(latest, isAcceptableUrl(linuxAddress, true) ? linuxAddress : QString(),
                   releaseValid);

  const QString minimum = documentText(document, QStringLiteral("min_version"));
  QString unusableMinimum;
  if (minimum.isEmpty()) {
    unusableMinimum = QStringLiteral("Version response is missing min_version");
  } else if (!parseVersion(minimum)) {
    unusableMinimum = QStringLiteral("Version response has an invalid min_version");
  } else if (!parseVersion(appVersion)) {
    unusableMinimum = QStringLiteral("App version cannot be compared to min_version");
  }
  // The document did arrive, so the check completes as a successful fetch although its minimum is
  // unusable. Any earlier minimum and update requirement are cleared rather than kept.
  if (!unusableMinimum.isEmpty()) {
    setText(m_minimumVersion, QString(), &VersionChecker::minimumVersionChanged);
    setGateFlag(m_updateRequired, false, &VersionChecker::updateRequiredChanged);
    setText(m_errorMessage, unusableMinimum, &VersionChecker::errorMessageChanged);
    completeCheck(true);
    return;
  }

  setText(m_minimumVersion, minimum, &VersionChecker::minimumVersionChanged);
  // A document that offers a release older than its own minimum offers nothing.
  if (m_latestCheckSucceeded && compareVersions(latest, minimum) < 0) {
    // With latest 1.4.0 and minimum 1.5.0 the comparison gives -1, and the release stored above is
    // withdrawn again. latestVersionChanged is then emitted a second time within the same check.
    setLatestRelease(QString(), QString(), false);
  }
  setText(
      m_errorMessage,
      websiteAcceptable ? QString() : QStringLiteral("Version response has an invalid update_url"),
      &VersionChecker::errorMessageChanged);
  if (!m_errorMessage.isEmpty()) Logger() << "[VersionChecker]: " << m_errorMessage;
  // Equal versions pass: 1.2 against a minimum of 1.2.0 compares as 0, so no update is required.
  setGateFlag(m_updateRequired, compareVersions(appVersion, minimum) < 0,
              &VersionChecker::updateRequiredChanged);
  completeCheck(true);
}

// All four fields are written before the single signal, so a listener never reads a new version
// beside an old address. m_updateAvailable depends on versions alone and can be true while the
// address is empty.
void VersionChecker::setLatestRelease(const QString& latest, const QString& address, bool valid) {
  m_latestVersion = valid ? latest : QString();
  m_downloadUrl = valid ? address : QString();
  m_latestCheckSucceeded = valid;
  m_updateAvailable = valid && compareVersions(currentVersion(), latest) < 0;
  emit latestVersionChanged();
}

// Clears the minimum, the offer and the update requirement left by an earlier check, but keeps
// m_updateUrl.
void VersionChecker::finishWithError(const QString& text) {
  Logger() << "[VersionChecker]: Check inconclusive; allowing app access: " << text;
  setText(m_errorMessage, text, &VersionChecker::errorMessageChanged);
  setText(m_minimumVersion, QString(), &VersionChecker::minimumVersionChanged);
  setLatestRelease(QString(), QString(), false);
  setGateFlag(m_updateRequired, false, &VersionChecker::updateRequiredChanged);
  completeCheck(false);
}

void VersionChecker::completeCheck(bool succeeded) {
  // Copied first because a listener to the signals below may start another check once m_isChecking
  // is false, which would overwrite the member before checkFinished is emitted.
  const bool manual = m_currentCheckManual;
  setMetadataFetchSucceeded(succeeded);
  // Set before checkCooldownChanged, so listeners that read the remaining time get the full pause.
  // Failed checks start it as well.
  m_cooldownStartMs = m_nowMs();
  if (isSignalConnected(QMetaMethod::fromSignal(&VersionChecker::checkCooldownChanged)))
    m_cooldownTicker->start();
  emit checkCooldownChanged();
  setGateFlag(m_checked, true, &VersionChecker::checkedChanged);
  setGateFlag(m_isChecking, false, &VersionChecker::isCheckingChanged);
  // Every property has settled before listeners hear of the end.
  emit checkFinished(manual);
}

void VersionChecker::onCooldownTick() {
  // The countdown ticks only for a receiver (a page showing it): with none, a window at rest
  // wakes for nothing. The value is worked out from the clock whenever it is read.
  if (m_cooldownStartMs < 0 || checkCooldownRemaining() < 1 ||
      !isSignalConnected(QMetaMethod::fromSignal(&VersionChecker::checkCooldownChanged)))
    m_cooldownTicker->stop();
  // Also emitted on the tick that stops the timer, so that a display gets to show 0 instead of
  // staying at 1.
  emit checkCooldownChanged();
}

void VersionChecker::connectNotify(const QMetaMethod& signal) {
  if (signal != QMetaMethod::fromSignal(&VersionChecker::checkCooldownChanged)) return;
  // A binding or a receiver may come from another thread; the ticker is this object's.
  QMetaObject::invokeMethod(this, [this] {
    // Covers a receiver that connects in mid-pause, when completeCheck had found none and left the
    // ticker stopped. An active ticker is left alone, since start() would begin its interval
    // again.
    if (checkCooldownRemaining() > 0 && !m_cooldownTicker->isActive()) m_cooldownTicker->start();
  });
}

// For the flags that canUseApp may depend on: its answer is taken before and after the write, and
// canUseAppChanged follows the flag's own signal only if the answer flipped. Writing such a flag
// directly would leave listeners with a stale answer.
void VersionChecker::setGateFlag(bool& field, bool value, void (VersionChecker::*changed)()) {
  if (field == value) return;
  const bool couldUse = canUseApp();
  field = value;
  emit(this->*changed)();
  if (canUseApp() != couldUse) emit canUseAppChanged();
}

void VersionChecker::setText(QString& field, const QString& value,
                             void (VersionChecker::*changed)()) {
  if (field == value) return;
  field = value;
  emit(this->*changed)();
}

void VersionChecker::setMetadataFetchSucceeded(bool value) {
  if (m_metadataFetchSucceeded == value) return;
  m_metadataFetchSucceeded = value;
  emit metadataFetchSucceededChanged();
}

std::optional<QList<int>> VersionChecker::parseVersion(const QString& text) {
  // Compiled once, on first use, for the life of the process.
  static const QRegularExpression grammar(
      QStringLiteral("^[0-9]+(?:\\.[0-9]+)*(?:-[0-9A-Za-z]+(?:[.-][0-9A-Za-z]+)*)?"
                     "(?:\\+[0-9A-Za-z]+(?:[.-][0-9A-Za-z]+)*)?$"));
  const QString trimmed = text.trimmed();
  if (!grammar.match(trimmed).hasMatch()) return std::nullopt;
  qsizetype end = trimmed.size();
  // Takes the leftmost of the two marks, as a build part may itself contain a hyphen: in "1.2+b-3"
  // the plus at 3 wins over the hyphen at 5, leaving "1.2".
  for (const QChar cut : {QLatin1Char('+'), QLatin1Char('-')}) {
    const qsizetype at = trimmed.indexOf(cut);
    if (at >= 0) end = qMin(end, at);
  }
  QList<int> numbers;
  for (const QStringView piece : QStringView(trimmed).left(end).split(QLatin1Char('.'))) {
    bool ok = false;
    const int number = piece.toInt(&ok);
    // The grammar admits digits of any length, so a part beyond the int range, such as 2147483648,
    // is refused here.
    if (!ok) return std::nullopt;
    numbers.append(number);
  }
  return numbers;
}

// Returns -1, 0 or 1. Suffixes are not compared, so 2.0.0-beta equals 2.0.0. Text that cannot be
// parsed also gives 0, so a caller that must tell it from equality has to call parseVersion
// itself.
int VersionChecker::compareVersions(const QString& a, const QString& b) {
  const std::optional<QList<int>> left = parseVersion(a);
  const std::optional<QList<int>> right = parseVersion(b);
  if (!left || !right) return 0;
  const qsizetype length = qMax(left->size(), right->size());
  for (qsizetype i = 0; i < length; ++i) {
    // The shorter list is padded with zeros, and numbers are compared as numbers: 1.10 is newer
    // than 1.9, while 1.2 equals 1.2.0.
    const int x = left->value(i, 0);
    const int y = right->value(i, 0);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Requires a host and refuses embedded user names or passwords. Download addresses pass
// requireHttps, which also rules out a fragment; the website address may use plain http.
bool VersionChecker::isAcceptableUrl(const QString& text, bool requireHttps) {
  if (text.isEmpty()) return false;
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty()) return false;
  // QUrl keeps the scheme in lower case, whatever the text's case.
  if (requireHttps) return !url.hasFragment() && url.scheme() == QLatin1String("https");
  return url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http");
}
