/*
 * Gives the program file its network capabilities by running setcap through pkexec or sudo, and
 * hands over to a newly started instance, since file capabilities take effect only when a program
 * is started. Both ways of granting check the installation before any tool runs; the one that
 * takes a password also goes on to the restart. The restart listens on a local socket, starts the
 * new instance and quits this one only after that instance has connected and been sent the
 * acknowledgement. The overrides and the session source are file-level variables shared by these
 * steps, so they must be set before the step that reads them.
 */
#include "platform/privilege_linux.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QList>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTimer>
#include <QUuid>
#include <QVariant>
#include <functional>
#include <memory>

#include "logger/logger.h"
#include "logger/nativeLogCapture.h"
#include "utils/localSocketPath.h"

// State of one hand-off wait, shared between restartForCapabilities and acknowledgeHandoff.
struct Privilege::HandoffWait {
  // Not owned here: restartForCapabilities holds the server and must keep it alive for as long as
  // the wait can be acknowledged.
  QLocalServer* server = nullptr;
  // acknowledgeHandoff uses this without a test, so it is set before the first call.
  QEventLoop* loop = nullptr;
  qint64 expectedPid = 0;
  // Becomes true only when the whole message has left our buffer; it decides between quitting and
  // reporting failure.
  bool delivered = false;
};

namespace {

constexpr int kCapNetAdminBit = 12;
// "+ep" puts both capabilities in the file's permitted and effective sets, so they are active from
// the start of the program.
constexpr char kCapabilityArgument[] = "cap_net_admin,cap_net_bind_service=+ep";
constexpr char kAskpassVariable[] = "SUDO_ASKPASS";
// Tried in this order. The 22 bytes must hold the longest name and its NUL: "lxqt-openssh-askpass"
// takes 21.
constexpr char kAskpassCandidates[][22] = {
    "ksshaskpass", "ssh-askpass-gnome", "lxqt-openssh-askpass", "x11-ssh-askpass", "ssh-askpass"};
constexpr char kServerNameProperty[] = "singleInstanceServerName";
// Set on the application object while a hand-off runs, which keeps a second one from starting
// meanwhile.
constexpr char kHandoffPendingProperty[] = "elevationHandoffPending";
constexpr char kTunEnabledArgument[] = "--tun-enabled";
constexpr char kHandoffArgument[] = "--elevation-handoff=";
constexpr char kAcknowledgement[] = "accepted\n";
// Debian gives ordinary users no sbin folder on their PATH, and setcap lives there.
constexpr const char* kSystemToolFolders[] = {"/usr/sbin", "/sbin"};

// Applies to starting sudo and to its run separately, so both together may take up to twice as
// long.
constexpr int kPasswordRunMs = 30000;
constexpr int kHandoffWaitMs = 15000;
constexpr int kAcknowledgementWriteMs = 1000;

// An override without a value means the real system is asked. For the texts below that is an empty
// text, for the two times zero.
std::optional<bool> capabilityOverride;
std::optional<InstallationTrust::Tree> trustedTreeOverride;
QString programFileOverride;
std::optional<QStringList> searchPathOverride;
std::optional<QStringList> systemToolFoldersOverride;
std::function<QByteArray()> handoffPayloadSource;
QString restartProgramOverride;
int passwordRunMsOverride = 0;
int handoffWaitMsOverride = 0;
qint64 lastRestartPid = 0;

QString findProgram(const QString& name) {
  // No override and an empty override differ: the first searches the real PATH, the second finds
  // nothing.
  if (!searchPathOverride) {
    return QStandardPaths::findExecutable(name);
  }
  // An empty list would make findExecutable search the real PATH.
  return searchPathOverride->isEmpty() ? QString()
                                       : QStandardPaths::findExecutable(name, *searchPathOverride);
}

// On the PATH first, as the other tools; then in the system's own tool folders.
QString findSetcap() {
  const QString onPath = findProgram(QStringLiteral("setcap"));
  if (!onPath.isEmpty()) return onPath;
  QStringList folders;
  if (systemToolFoldersOverride) {
    folders = *systemToolFoldersOverride;
  } else {
    for (const char* folder : kSystemToolFolders) folders << QString::fromLatin1(folder);
  }
  return folders.isEmpty() ? QString()
                           : QStandardPaths::findExecutable(QStringLiteral("setcap"), folders);
}

QString capabilityArgument() { return QString::fromLatin1(kCapabilityArgument); }

// Runs an elevation tool and waits without limit: its authentication prompt is on screen for as
// long as the user needs. A tool that cannot be started counts as a failed run.
bool runToCompletion(QProcess& process, const QString& program, const QStringList& arguments) {
  process.start(program, arguments, QIODevice::ReadWrite);
  if (!process.waitForStarted(-1)) {
    return false;
  }
  process.waitForFinished(-1);
  // The exit code means something only after a normal exit, so a tool that crashed is ruled out
  // first.
  return process.state() == QProcess::NotRunning && process.exitStatus() == QProcess::NormalExit &&
         process.exitCode() == 0;
}

QByteArray standardError(QProcess& process) { return process.readAllStandardError(); }

// SO_PEERCRED is filled in by the kernel, not sent by the peer, so another process cannot simply
// claim the expected pid. The user must match as well.
bool peerIs(QLocalSocket* socket, qint64 pid) {
  struct ucred peer {};
  socklen_t length = sizeof(peer);
  const int fd = static_cast<int>(socket->socketDescriptor());
  return fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
         length == sizeof(peer) && peer.uid == ::getuid() && peer.pid == pid;
}

}  // namespace

// The first CapEff line decides. "CapEff:" followed by 0000000000001000 is read as hexadecimal
// 0x1000, which is bit 12, so the answer is true. A value that is not a number gives false, as
// does text without such a line.
bool Privilege::netAdminInStatus(const QByteArray& statusText) {
  const QList<QByteArray> lines = statusText.split('\n');
  for (const QByteArray& line : lines) {
    if (!line.startsWith("CapEff:")) {
      continue;
    }
    const QByteArray value = line.mid(7).trimmed();
    bool ok = false;
    const qulonglong mask = value.toULongLong(&ok, 16);
    return ok && (mask & (1ULL << kCapNetAdminBit)) != 0;
  }
  return false;
}

void Privilege::setNetAdminCapabilityForTesting(std::optional<bool> value) {
  capabilityOverride = value;
}

bool Privilege::hasNetAdminCapability() {
  if (capabilityOverride) {
    return *capabilityOverride;
  }
  // Root counts as capable without a look at the mask.
  if (::geteuid() == 0) {
    return true;
  }
  // Linux keeps capabilities per thread, so this is the answer for the calling thread.
  QFile status(QStringLiteral("/proc/thread-self/status"));
  if (!status.open(QIODevice::ReadOnly)) {
    return false;
  }
  // /proc files report size 0, so read until end of file.
  return netAdminInStatus(status.readAll());
}

QString Privilege::programFile() {
  return programFileOverride.isEmpty() ? QCoreApplication::applicationFilePath()
                                       : programFileOverride;
}

QString Privilege::installationRefusal(const QString& programPath) {
  return InstallationTrust::refusalReason(programPath,
                                          trustedTreeOverride.value_or(InstallationTrust::Tree()));
}

namespace {

// Checked before any elevation tool runs: a grant on a program that others can change would hand
// them the capabilities at its next start.
bool refuseUntrustedInstallation(const QString& programPath) {
  const QString refusal = Privilege::installationRefusal(programPath);
  if (refusal.isEmpty()) return false;
  Logger() << "[Privilege] Refusing to grant capabilities: " << refusal;
  return true;
}

}  // namespace

// Tells only whether an elevation tool is present. setcap may still be missing, and the user may
// still decline.
bool Privilege::canElevate() {
  return !findProgram(QStringLiteral("pkexec")).isEmpty() ||
         !findProgram(QStringLiteral("sudo")).isEmpty();
}

QString Privilege::findAskpassHelper() {
  for (const char* candidate : kAskpassCandidates) {
    const QString path = findProgram(QString::fromLatin1(candidate));
    if (!path.isEmpty()) {
      return path;
    }
  }
  return QString();
}

// Tries pkexec, then sudo with a graphical password helper, then plain sudo, and stops at the
// first success. It only grants; the running process gains nothing until the program is started
// again.
bool Privilege::runSetcapElevated(const QString& targetPath) {
  if (refuseUntrustedInstallation(targetPath)) {
    return false;
  }
  const QString setcap = findSetcap();
  if (setcap.isEmpty()) {
    Logger() << "[Privilege] setcap not found. Install libcap2-bin package.";
    return false;
  }
  // setcap goes in by the full path found above, so the result does not depend on the PATH the
  // elevation tool uses.
  const QStringList setcapArguments{setcap, capabilityArgument(), targetPath};

  const QString pkexec = findProgram(QStringLiteral("pkexec"));
  // A failed pkexec, including a prompt the user dismissed, is not final: sudo is tried next.
  if (!pkexec.isEmpty()) {
    Logger() << "[Privilege] Using pkexec for elevation";
    QProcess process;
    if (runToCompletion(process, pkexec, setcapArguments)) {
      Logger() << "[Privilege] Capabilities granted via pkexec";
      return true;
    }
    Logger() << "[Privilege] pkexec failed:" << standardError(process);
  }

  const QString sudo = findProgram(QStringLiteral("sudo"));
  const QString askpass = findAskpassHelper();
  if (sudo.isEmpty()) {
    return false;
  }

  if (!askpass.isEmpty()) {
    Logger() << "[Privilege] Using sudo with askpass:" << askpass;
    QProcess process;
    // setProcessEnvironment replaces the whole environment, so the variable is added to a copy of
    // ours; sudo and the helper still get the display settings they need.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kAskpassVariable), askpass);
    process.setProcessEnvironment(environment);
    // With -A sudo asks the program named in SUDO_ASKPASS for the password instead of the
    // terminal.
    if (runToCompletion(process, sudo, QStringList{QStringLiteral("-A")} + setcapArguments)) {
      Logger() << "[Privilege] Capabilities granted via sudo";
      return true;
    }
    Logger() << "[Privilege] sudo failed:" << standardError(process);
  }

  Logger() << "[Privilege] Trying sudo without askpass (requires terminal)";
  QProcess process;
  if (runToCompletion(process, sudo, setcapArguments)) {
    Logger() << "[Privilege] Capabilities granted via sudo (terminal)";
    return true;
  }
  Logger() << "[Privilege] sudo (terminal) failed:" << standardError(process);
  return false;
}

// Runs setcap through sudo with the password given and, if that succeeds, hands over to a new
// instance. Everything that can fail without the password is checked before sudo starts.
bool Privilege::requestElevationWithPassword(const QString& password) {
  const QString program = programFile();
  if (refuseUntrustedInstallation(program)) {
    return false;
  }
  const QString sudo = findProgram(QStringLiteral("sudo"));
  if (sudo.isEmpty()) {
    Logger() << "[Privilege] sudo not found";
    return false;
  }
  const QString setcap = findSetcap();
  if (setcap.isEmpty()) {
    Logger() << "[Privilege] setcap not found. Install libcap2-bin package.";
    return false;
  }
  // sudo -S reads one password per line: a line break would split the text into several
  // password attempts, each counting against the account's failed-attempt limit.
  if (password.contains(u'\n') || password.contains(u'\r')) {
    Logger() << "[Privilege] Password contains a line break; sudo was not run";
    return false;
  }
  const int limitMs = passwordRunMsOverride > 0 ? passwordRunMsOverride : kPasswordRunMs;

  QProcess process;
  // -k makes sudo ignore a remembered login, so the password given is really tested; -S makes it
  // read that password from standard input.
  process.start(sudo, {QStringLiteral("-kS"), setcap, capabilityArgument(), program},
                QIODevice::ReadWrite);
  if (!process.waitForStarted(limitMs)) {
    Logger() << "[Privilege] Failed to start sudo process";
    process.kill();
    // Gives the killed process a moment to end, so that QProcess is not destroyed while it still
    // runs.
    process.waitForFinished(kAcknowledgementWriteMs);
    return false;
  }

  // The password travels only over sudo's standard input; our copy is wiped once handed over.
  // (The line break goes separately: appending it could move the text and leave a copy behind.)
  QByteArray secret = password.toUtf8();
  process.write(secret);
  process.write("\n", 1);
  secret.fill('\0');
  // The channel closes once the buffered data is written. sudo then meets end of input after one
  // wrong password instead of waiting for another.
  process.closeWriteChannel();

  if (!process.waitForFinished(limitMs)) {
    Logger() << "[Privilege] sudo process timed out";
    process.kill();
    process.waitForFinished(kAcknowledgementWriteMs);
    return false;
  }
  if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0) {
    Logger() << "[Privilege] Capabilities granted via sudo, restarting app";
    // The result is that of the restart: false here can mean that the capabilities were granted
    // but the new instance did not take over.
    return restartForCapabilities();
  }
  Logger() << "[Privilege] sudo failed with exit code:" << process.exitCode();
  QString errors = QString::fromUtf8(standardError(process));
  // Replacing an empty text would put the marker between all the characters of the message.
  if (!password.isEmpty()) {
    // A tool that echoes its input must not carry the password into the logs.
    errors.replace(password, QStringLiteral("[redacted]"));
  }
  Logger() << "[Privilege] stderr:" << errors;
  return false;
}

// Runs once directly and then for each newConnection signal, taking one connection per call. If
// the connection is not the expected one or the write fails, the wait goes on until its timer
// ends.
void Privilege::acknowledgeHandoff(HandoffWait& wait) {
  if (!wait.server->hasPendingConnections()) {
    return;
  }
  QLocalSocket* connection = wait.server->nextPendingConnection();
  // The endpoint lies in a shared folder: only the instance started here may take over, and only
  // it receives the session that goes with the acknowledgement.
  if (!peerIs(connection, wait.expectedPid)) {
    Logger() << "[Privilege] Ignored a handoff connection from another process";
    connection->abort();
    connection->deleteLater();
    return;
  }
  QByteArray message(kAcknowledgement);
  // The session is asked for only now, after the peer has been identified, so a stranger's
  // connection never causes it to be produced.
  QByteArray payload = handoffPayloadSource ? handoffPayloadSource() : QByteArray();
  // Base64 contains no line break, so the session stays on one line whatever bytes it holds.
  if (!payload.isEmpty()) message += Privilege::kHandoffSessionPrefix + payload.toBase64() + '\n';
  const bool written = connection->write(message) == message.size();
  // The session holds the password: no copy of ours outlives the write.
  payload.fill('\0');
  message.fill('\0');
  if (!written) {
    connection->deleteLater();
    return;
  }
  connection->flush();
  // flush may send only a part. The rest gets a limited wait, so a peer that does not read cannot
  // hold us up for long.
  if (connection->bytesToWrite() > 0) {
    connection->waitForBytesWritten(kAcknowledgementWriteMs);
  }
  const bool delivered = connection->bytesToWrite() == 0;
  // deleteLater, because this can run inside a signal of the server that owns the connection.
  connection->deleteLater();
  if (delivered) {
    wait.delivered = true;
    // Has no effect when the loop is not running yet, so the caller looks at `delivered` before it
    // enters the loop.
    wait.loop->quit();
  }
}

// Starts a new instance with our arguments and waits until it has taken over. True means it was
// sent the acknowledgement and this process has been asked to quit; on false this process carries
// on.
bool Privilege::restartForCapabilities() {
  const QString program = restartProgramOverride.isEmpty() ? QCoreApplication::applicationFilePath()
                                                           : restartProgramOverride;
  auto server = std::make_unique<QLocalServer>();
  HandoffWait wait;
  wait.server = server.get();

  QCoreApplication* app = QCoreApplication::instance();
  QString endpoint;
  if (app != nullptr) {
    const QString instanceServer = app->property(kServerNameProperty).toString();
    if (!instanceServer.isEmpty() && !app->property(kHandoffPendingProperty).toBool()) {
      // A fresh name for each attempt, so it cannot meet a socket left by an earlier one. The new
      // instance learns it from its arguments.
      endpoint = instanceServer + QStringLiteral("-handoff-") +
                 QUuid::createUuid().toString(QUuid::WithoutBraces);
      if (LocalSocketPath::listen(*server, endpoint) == LocalSocketPath::Listen::Listening) {
        app->setProperty(kHandoffPendingProperty, true);
      }
    }
  }
  // Covers every way to get here without a listening server: no application object, no instance
  // server name, another hand-off under way, or a failed listen.
  if (!server->isListening()) {
    Logger() << "[Privilege] Could not prepare the elevated instance handoff";
    return false;
  }

  // Every way out below: a hand-off that did not complete no longer holds the flag.
  auto finish = [&](bool result) {
    // `app` is not null here, since the server listens only if there was one. After a delivered
    // hand-off the flag stays set while this process shuts down.
    if (server->isListening() && !wait.delivered) {
      app->setProperty(kHandoffPendingProperty, false);
    }
    server->close();
    server.reset();
    return result;
  };

  QStringList arguments = QCoreApplication::arguments().mid(1);
  // Backwards, so that removing an item does not shift those still to be looked at. Without this,
  // options from an earlier hand-off would pile up and name an endpoint that is gone.
  for (qsizetype i = arguments.size() - 1; i >= 0; --i) {
    const QString& argument = arguments.at(i);
    if (argument == QLatin1String(kTunEnabledArgument) ||
        argument.startsWith(QLatin1String(kHandoffArgument))) {
      arguments.removeAt(i);
    }
  }
  arguments << QString::fromLatin1(kTunEnabledArgument)
            << QString::fromLatin1(kHandoffArgument) + endpoint;

  qint64 pid = 0;
  if (!startDetachedProcess(program, arguments, &pid)) {
    Logger() << "[Privilege] Failed to restart after granting capabilities";
    return finish(false);
  }
  // Must be known before the first connection is examined, because peerIs compares against it.
  wait.expectedPid = pid;

  QEventLoop loop;
  wait.loop = &loop;
  QTimer timer;
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
  // `loop` is the context object, so the connection ends with it and the lambda cannot run after
  // `wait` is gone.
  QObject::connect(server.get(), &QLocalServer::newConnection, &loop,
                   [&wait] { acknowledgeHandoff(wait); });
  // Handles a connection that is already pending; the signal covers those that come later.
  acknowledgeHandoff(wait);
  if (!wait.delivered) {
    timer.start(handoffWaitMsOverride > 0 ? handoffWaitMsOverride : kHandoffWaitMs);
    // Returns on delivery or when the timer fires; `delivered` tells which.
    loop.exec();
  }

  if (!wait.delivered) {
    Logger() << "[Privilege] Elevated instance did not acknowledge the handoff";
    return finish(false);
  }
  lastRestartPid = pid;
  Logger() << "[Privilege] Restarted with PID:" << pid;
  // Only asks the event loop to end, so finish still runs and closes the server first.
  QCoreApplication::quit();
  return finish(true);
}

// Called once for each accepted hand-off. Without a source only the acknowledgement is sent.
void Privilege::setHandoffPayloadSource(std::function<QByteArray()> source) {
  handoffPayloadSource = std::move(source);
}

// nullopt brings back the real PATH; an empty list makes every tool look absent, apart from setcap
// in the system tool folders.
void Privilege::setSearchPathForTesting(std::optional<QStringList> directories) {
  searchPathOverride = std::move(directories);
}

void Privilege::setSystemToolFoldersForTesting(std::optional<QStringList> folders) {
  systemToolFoldersOverride = std::move(folders);
}

void Privilege::setTrustedTreeForTesting(std::optional<InstallationTrust::Tree> tree) {
  trustedTreeOverride = std::move(tree);
}

// Sets the file that is checked and given the capabilities; the program started afterwards has its
// own override. An empty text returns to the application's file.
void Privilege::setProgramFileForTesting(const QString& path) { programFileOverride = path; }

void Privilege::setRestartProgramForTesting(const QString& program) {
  restartProgramOverride = program;
}

// Values of zero or less bring back the built-in limits.
void Privilege::setTimeoutsForTesting(int passwordRunMs, int handoffWaitMs) {
  passwordRunMsOverride = passwordRunMs;
  handoffWaitMsOverride = handoffWaitMs;
}

// Stays 0 until a hand-off has been delivered; an instance that started but did not take over is
// not recorded.
qint64 Privilege::lastRestartPidForTesting() { return lastRestartPid; }
