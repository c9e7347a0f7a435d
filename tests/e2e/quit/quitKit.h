#pragma once

#include <QDBusContext>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include "logDecryption.h"

// What the quit test does to the real program from outside, as a desktop and a user do: the
// window manager's close, the tray's menu, and reading the program's sealed logs as they grow.
namespace QuitKit {

// A subscription list reply of about 4 MiB, many small items: reading them takes longer than
// parsing the JSON. Subscriptions without a content token, so a list that is read all the same
// downloads nothing.
QJsonObject largeList();

// Asks the top-level window of process `pid` to close as a window manager does (the X11
// WM_DELETE_WINDOW message to the mapped window that takes it). False when there is none.
bool closeWindowOf(qint64 pid);

// The on-processor time so far, in milliseconds, of the threads of process `pid` that Qt's thread
// pools run (named "Thread (pooled)", as are the threads they start). Threads that ended count
// with what they had when last seen, through `seen` (thread id to nanoseconds).
double pooledThreadsMs(qint64 pid, QHash<int, qint64>* seen);

// Ends `program` when it still runs; when the current test failed, prints the program's last 40
// records (for a failure on an unwatched machine). For a scope guard around a test's run.
void endAfterRun(QProcess* program);

// Readies `program` to run in `folder` with `env`: it ends with the test (a watchdog that ends
// the test ends it too) and, under the address sanitizer, leaves what it keeps at its exit to
// the entry's tests (tests/main), which judge that with the whole allocation stacks it takes.
void prepareProgram(QProcess* program, QProcessEnvironment env, const QString& folder);

// What an earlier run of the program leaves in the settings file for the next.
enum class Settings { Kept, Removed };

// A folder for the next run of the program (under TAVLO_TEST_TMP, one a run), the sealed logs of
// earlier runs gone, and their settings file too unless `settings` keeps it; "" on failure.
QString freshRun(Settings settings);

// Writes the test account into the settings file `path` as an earlier release kept it (e-mail
// and password; no secret service answers here), so the program signs in with it at every start.
// `closeQuits` also makes the window's close end the program. False when the file was not written.
bool keepAccount(const QString& path, bool closeQuits);

// The first log file of the log folder (by name; `folder`, or the test's own when empty) that
// does not open whole with the test key: a header that is not the store's, a line that does not
// open, or no line feed at its end; "" when every one does.
QString unsealedLogFile(const QString& folder = {});

// The records appended to one sealed log file since the last call, decrypted with the test key.
// A file that was replaced (rotated) is read again from its start.
class LogTail {
 public:
  explicit LogTail(QString path) : m_path(std::move(path)) {}
  QList<LogDecryption::Record> next();

 private:
  QString m_path;
  quint64 m_inode = 0;
  qint64 m_offset = 0;
  QByteArray m_partial;
};

// The first of `texts` that holds one of `words` (what a crash or a check says), cut to 300
// characters; empty when none does.
QString firstTextWith(const QStringList& texts, const QStringList& words);

}  // namespace QuitKit

// A desktop's tray on the session bus (org.kde.StatusNotifierWatcher): the program finds a tray
// and registers its icon here. exitFrom() then clicks the Exit item of a registered icon's menu
// the way a tray host does (com.canonical.dbusmenu Event "clicked").
class TrayHost : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)

 public:
  // Owns the watcher's name on the session bus. False with `error` on failure.
  bool start(QString* error);
  // Whether process `pid` has registered a tray icon.
  bool hasIconOf(qint64 pid) const;
  // Clicks "Exit app" in the menu of process `pid`'s icon. False with `error` on failure.
  bool exitFrom(qint64 pid, QString* error) const;

  bool isHostRegistered() const { return true; }
  int protocolVersion() const { return 0; }
  QStringList registeredItems() const { return m_items.values(); }

 public slots:
  void RegisterStatusNotifierItem(const QString& service);
  void RegisterStatusNotifierHost(const QString& service);

 signals:
  void StatusNotifierItemRegistered(const QString& service);
  void StatusNotifierHostRegistered();

 private:
  QHash<qint64, QString> m_items;  // process id to the bus name of its icon
};
