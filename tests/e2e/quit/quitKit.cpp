/*
 * Drives a separately started program from outside and reads back what it did. freshRun,
 * keepAccount and prepareProgram ready the folder, settings file and environment of a run;
 * closeWindowOf then asks for a close through X11, and TrayHost through the tray menu, both
 * finding the program by its process id. Evidence comes from /proc and from log files opened with
 * LogCapture's test key. The run counter, the caller's thread map, a LogTail's read position and
 * TrayHost's icon map carry state between calls. exitFrom works only after the program has
 * registered its icon with a started TrayHost.
 */
#include "quitKit.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QScopeGuard>
#include <QSettings>
#include <QTest>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "logCapture.h"

namespace QuitKit {

QJsonObject largeList() {
  QJsonArray items;
  for (int i = 1; i <= 40000; ++i) {
    items.append(QJsonObject{{"id", i},
                             {"order_id", i},
                             {"subscribe_id", 1},
                             {"expire_time", 4102444800000.0},
                             {"status", 1},
                             {"token", ""},
                             {"subscribe", QJsonObject{{"name", "Filler"}}}});
  }
  return QJsonObject{{"code", 200}, {"msg", "success"}, {"data", QJsonObject{{"list", items}}}};
}

namespace {

// Replies from xcb are allocated with malloc and belong to the caller. The deleter is a plain
// function pointer, so each construction has to pass &std::free.
template <typename T>
using XcbReply = std::unique_ptr<T, decltype(&std::free)>;

// The 0 is only_if_exists: the server creates an unknown name, so XCB_ATOM_NONE means that no
// reply came.
xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
  XcbReply<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(
          connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr),
      &std::free);
  return reply ? reply->atom : XCB_ATOM_NONE;
}

// The 32-bit values of a window's property (at most 64).
QList<uint32_t> propertyValues(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name,
                               xcb_atom_t type) {
  XcbReply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(connection, xcb_get_property(connection, 0, window, name, type, 0, 64),
                             nullptr),
      &std::free);
  QList<uint32_t> values;
  // A missing property arrives with format 0, and one of another type arrives without data, so
  // both give an empty list.
  if (!reply || reply->format != 32) return values;
  const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
  // The length is in bytes: a single process id takes 4, which gives one value.
  for (int i = 0; i < xcb_get_property_value_length(reply.get()) / 4; ++i) values.append(data[i]);
  return values;
}

}  // namespace

bool closeWindowOf(qint64 pid) {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  // Set before the error check because xcb_connect returns an object even when it fails, and that
  // object must be released too.
  const auto disconnect = qScopeGuard([connection] { xcb_disconnect(connection); });
  if (xcb_connection_has_error(connection)) return false;
  const xcb_atom_t pidAtom = internAtom(connection, "_NET_WM_PID");
  const xcb_atom_t protocols = internAtom(connection, "WM_PROTOCOLS");
  const xcb_atom_t deleteWindow = internAtom(connection, "WM_DELETE_WINDOW");
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  // Just the direct children of the first screen's root are searched, so a window that a window
  // manager has put inside a frame is not found.
  XcbReply<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(connection, xcb_query_tree(connection, screen->root), nullptr),
      &std::free);
  if (!tree) return false;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    const xcb_window_t window = children[i];
    XcbReply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window),
                                        nullptr),
        &std::free);
    // A window can vanish between the tree query and this one; its reply is then null and the
    // search goes on.
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    // The process id property must hold exactly this one value, and the window must list
    // WM_DELETE_WINDOW among its protocols, or the message would mean nothing to it.
    if (propertyValues(connection, window, pidAtom, XCB_ATOM_CARDINAL) !=
            QList<uint32_t>{uint32_t(pid)} ||
        !propertyValues(connection, window, protocols, XCB_ATOM_ATOM).contains(deleteWindow))
      continue;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = protocols;
    event.data.data32[0] = deleteWindow;
    event.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the server delivers the event to the client that created the
    // window, whatever events that client selected.
    xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&event));
    // A round trip before the connection closes: the server may drop a request that a closed
    // connection left unread.
    XcbReply<xcb_get_input_focus_reply_t> synced(
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr),
        &std::free);
    // The first match ends the search. True says that the server handled the request, not that the
    // program has closed.
    return synced != nullptr;
  }
  return false;
}

// Works from samples: a thread that starts and ends between two calls is not counted, and the
// caller has to pass the same map throughout a run. Once the process is gone, the sum rests on the
// map alone.
double pooledThreadsMs(qint64 pid, QHash<int, qint64>* seen) {
  const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
  for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(tasks + u'/' + tid + QStringLiteral("/comm"));
    // The kernel keeps 15 characters of a thread name, and "Thread (pooled)" is exactly 15, so it
    // arrives uncut.
    if (!comm.open(QIODevice::ReadOnly) || !comm.readAll().startsWith("Thread (pooled)")) continue;
    QFile schedstat(tasks + u'/' + tid + QStringLiteral("/schedstat"));
    if (!schedstat.open(QIODevice::ReadOnly)) continue;
    // The first field of schedstat is the time spent on the processor, in nanoseconds.
    const qint64 onCpuNs = schedstat.readAll().split(' ').value(0).toLongLong();
    qint64& known = (*seen)[tid.toInt()];
    // A new entry starts at 0. Keeping the larger value means that an empty or unreadable sample,
    // which parses as 0, cannot lower what was already seen.
    known = std::max(known, onCpuNs);
  }
  qint64 total = 0;
  // Sums ended threads as well as live ones: 2000000 and 500000 ns give 2.5 ms.
  for (const qint64 ns : std::as_const(*seen)) total += ns;
  return double(total) / 1e6;
}

void endAfterRun(QProcess* program) {
  if (program->state() != QProcess::NotRunning) {
    // Killed before the records are read, so the program adds nothing to the logs meanwhile.
    program->kill();
    program->waitForFinished(10000);
  }
  if (QTest::currentTestFailed()) {
    const QStringList records = LogCapture::flushAndReadAll();
    // With fewer than 40 records the start is negative, and mid() then returns the whole list.
    for (const QString& record : records.mid(records.size() - 40))
      std::fprintf(stderr, "log: %s\n", qPrintable(record.left(400)));
  }
}

void prepareProgram(QProcess* program, QProcessEnvironment env, const QString& folder) {
#if defined(__SANITIZE_ADDRESS__)
  // Appended after the caller's own options, since the sanitizer lets a later setting override an
  // earlier one. env is a copy, so the caller's environment stays as it was.
  env.insert(QStringLiteral("ASAN_OPTIONS"),
             env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
#endif
  program->setProcessEnvironment(env);
  program->setWorkingDirectory(folder);
  // Runs in the child between fork and exec, so it must be set before the program starts. The
  // kernel sends the signal when the thread that started the program ends, not just the whole
  // process.
  program->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

QString freshRun(Settings settings) {
  static int runs = 0;
  const QDir logs(LogCapture::logDirectory());
  // The trailing star also takes names with something after the extension, such as a.enc.1. One
  // file that cannot be removed fails the whole call.
  for (const QString& name : logs.entryList({QStringLiteral("*.enc*")}, QDir::Files))
    if (!QFile::remove(logs.filePath(name))) return {};
  if (settings == Settings::Removed) {
    // This QSettings serves only to learn the path that Qt picks for the user's file; nothing is
    // written through it.
    const QString file = QSettings(QSettings::IniFormat, QSettings::UserScope,
                                   QStringLiteral("tavlo"), QStringLiteral("tavlo"))
                             .fileName();
    if (QFile::exists(file) && !QFile::remove(file)) return {};
  }
  // The counter lives as long as the test process: the first two calls that get here give run-1
  // and run-2.
  const QString folder =
      qEnvironmentVariable("TAVLO_TEST_TMP") + QStringLiteral("/run-%1").arg(++runs);
  return QDir().mkpath(folder) ? folder : QString();
}

bool keepAccount(const QString& path, bool closeQuits) {
  QSettings settings(path, QSettings::IniFormat);
  settings.setValue(QStringLiteral("Auth/email"), QStringLiteral("alice@tavlo.test"));
  settings.setValue(QStringLiteral("Auth/loginType"), QStringLiteral("email"));
  settings.setValue(QStringLiteral("Auth/password"), QStringLiteral("Passw0rd!"));
  // Without closeQuits the key is left alone, so a value already in the file stays in force.
  if (closeQuits) settings.setValue(QStringLiteral("Tray/closeBehavior"), QStringLiteral("exit"));
  // Writes now rather than in the destructor, so that status() can report a failed write.
  settings.sync();
  return settings.status() == QSettings::NoError;
}

QString unsealedLogFile(const QString& folder) {
  const QDir logs(folder.isEmpty() ? LogCapture::logDirectory() : folder);
  // Gives the bare file name, not its path. Call it when nothing is writing: a line still under
  // way has no line feed yet and would be reported. A folder without log files also gives "".
  for (const QString& name : logs.entryList({QStringLiteral("*.enc*")}, QDir::Files)) {
    const LogDecryption::File file =
        LogDecryption::readLogFile(logs.filePath(name), LogCapture::testSecretKey());
    if (!file.headerValid || !file.endsWithNewline || file.undecryptableLines != 0) return name;
  }
  return {};
}

QList<LogDecryption::Record> LogTail::next() {
  QList<LogDecryption::Record> records;
  struct stat status {};
  if (::stat(QFile::encodeName(m_path).constData(), &status) != 0) return records;
  // The first call comes through here as well, since m_inode starts at 0. A file shorter than the
  // offset was truncated or replaced under the same inode, and the kept partial line belongs to
  // the old content.
  if (quint64(status.st_ino) != m_inode || status.st_size < m_offset) {
    m_inode = quint64(status.st_ino);
    m_offset = 0;
    m_partial.clear();
  }
  QFile file(m_path);
  if (!file.open(QIODevice::ReadOnly) || !file.seek(m_offset)) return records;
  const QByteArray added = file.readAll();
  // The offset counts every byte read, including an unfinished line, which waits in m_partial and
  // is not read twice.
  m_offset += added.size();
  m_partial += added;
  qsizetype start = 0;
  // Only lines ended by a line feed are opened: "ab\ncd" yields "ab", and "cd" stays for the next
  // call. A complete line that does not open is dropped without notice.
  for (qsizetype end; (end = m_partial.indexOf('\n', start)) >= 0; start = end + 1) {
    const std::optional<LogDecryption::Record> record = LogDecryption::openRecordLine(
        m_partial.mid(start, end - start), LogCapture::testSecretKey());
    if (record) records.append(*record);
  }
  m_partial.remove(0, start);
  return records;
}

QString firstTextWith(const QStringList& texts, const QStringList& words) {
  for (const QString& text : texts) {
    for (const QString& word : words) {
      // The order of the texts decides, not that of the words. The whole text is searched before
      // the cut, so the word found may lie beyond the returned 300 characters.
      if (text.contains(word)) return text.left(300);
    }
  }
  return {};
}

}  // namespace QuitKit

bool TrayHost::start(QString* error) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    *error = QStringLiteral("no session bus");
    return false;
  }
  // The object is exported before the name is claimed, so a program that sees the name appear can
  // call it at once. Claiming fails when another process already owns the name.
  if (!bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), this,
                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                              QDBusConnection::ExportAllProperties) ||
      !bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"))) {
    *error = bus.lastError().message();
    return false;
  }
  return true;
}

void TrayHost::RegisterStatusNotifierItem(const QString& service) {
  // Items name their own bus name (or, in some toolkits, only an object path).
  const QString name = service.startsWith(u'/') ? message().service() : service;
  const qint64 pid = connection().interface()->servicePid(name).value();
  // One entry per process: a later icon of the same process replaces the earlier one.
  m_items.insert(pid, name);
  emit StatusNotifierItemRegistered(name);
}

// Nothing to record, since isHostRegistered() answers true from the start.
void TrayHost::RegisterStatusNotifierHost(const QString&) {}

// Entries are not removed when a program leaves, so this tells that an icon was registered, not
// that it still exists.
bool TrayHost::hasIconOf(qint64 pid) const { return m_items.contains(pid); }

namespace {

// The top-level items of a com.canonical.dbusmenu layout ((ia{sv}av)): id and label.
QList<std::pair<int, QString>> topLevelItems(const QDBusArgument& layout) {
  QList<std::pair<int, QString>> items;
  int id = 0;
  QVariantMap properties;
  // A QDBusArgument is read strictly in order, so each structure and array has to be opened, used
  // up and closed in step with the signature.
  layout.beginStructure();
  layout >> id >> properties;
  layout.beginArray();
  while (!layout.atEnd()) {
    QDBusVariant child;
    layout >> child;
    // Each child is wrapped in a variant that holds the same (ia{sv}av) structure again.
    const QDBusArgument item = child.variant().value<QDBusArgument>();
    int childId = 0;
    QVariantMap childProperties;
    item.beginStructure();
    item >> childId >> childProperties;
    item.beginArray();
    // Deeper items are read and dropped only to bring the array to its end before it is closed.
    while (!item.atEnd()) {
      QDBusVariant grandchild;
      item >> grandchild;
    }
    item.endArray();
    item.endStructure();
    items.append({childId, childProperties.value(QStringLiteral("label")).toString()});
  }
  layout.endArray();
  layout.endStructure();
  return items;
}

}  // namespace

bool TrayHost::exitFrom(qint64 pid, QString* error) const {
  const QString service = m_items.value(pid);
  if (service.isEmpty()) {
    *error = QStringLiteral("no tray icon of the program");
    return false;
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  QDBusMessage menuPath = QDBusMessage::createMethodCall(
      service, QStringLiteral("/StatusNotifierItem"),
      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  menuPath << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("Menu");
  const QDBusMessage pathReply = bus.call(menuPath, QDBus::Block, 10000);
  // An error reply has no arguments; value(0) then gives an invalid variant and each conversion a
  // default, so every failure ends as an empty path.
  const QString path = pathReply.arguments()
                           .value(0)
                           .value<QDBusVariant>()
                           .variant()
                           .value<QDBusObjectPath>()
                           .path();
  if (path.isEmpty()) {
    *error = QStringLiteral("the icon has no menu: ") + pathReply.errorMessage();
    return false;
  }
  QDBusMessage getLayout = QDBusMessage::createMethodCall(
      service, path, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("GetLayout"));
  // Parent 0 is the root of the menu, depth 1 asks for its direct children alone, and the list
  // limits the properties sent to the label.
  getLayout << 0 << 1 << QStringList{QStringLiteral("label")};
  const QDBusMessage layout = bus.call(getLayout, QDBus::Block, 10000);
  // The reply holds a revision number and then the layout, hence at least two arguments and index
  // 1 below.
  if (layout.type() != QDBusMessage::ReplyMessage || layout.arguments().size() < 2) {
    *error = QStringLiteral("no menu layout: ") + layout.errorMessage();
    return false;
  }
  for (const auto& [id, label] : topLevelItems(layout.arguments().at(1).value<QDBusArgument>())) {
    // The label must match exactly, so renaming the program's menu item breaks this step.
    if (label != QLatin1String("Exit app")) continue;
    QDBusMessage click = QDBusMessage::createMethodCall(
        service, path, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"));
    // The types must match the Event signature (isvu): item id, event name, a variant of data and
    // an unsigned time. A true result below means only that the message was queued for sending.
    click << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0))
          << uint(QDateTime::currentSecsSinceEpoch());
    // Sent without waiting: the program may be gone before it would answer.
    return bus.send(click);
  }
  *error = QStringLiteral("no \"Exit app\" item in the tray menu");
  return false;
}
