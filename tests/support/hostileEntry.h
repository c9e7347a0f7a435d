#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <atomic>
#include <thread>

// What a user (or any program of theirs) can put at a path the program reads from its data,
// settings or cache folders, as rows of a test table: each reader must refuse the entry without
// blocking and go on with its own copy or the default.
//
//   HostileEntry::addRows();            // in a _data() function: a column "kind", one row each
//   HostileEntries entries;             // in the test: makes them, and rescues a blocked reader
//   QVERIFY(entries.make(kind, path, bound));
namespace HostileEntry {

enum Kind {
  Fifo,           // a named pipe: opening it for reading waits for a writer
  Directory,      // a folder (with a file in it)
  Socket,         // a bound Unix socket's name
  Device,         // /dev/zero: the node itself where this run may make one, else a link to it
  LinkElsewhere,  // a symbolic link to a regular file outside the folder
  OverBound,      // a regular (sparse) file one byte over the reader's bound
};

// The kinds with their row names.
QList<QPair<Kind, const char*>> kinds();
// Adds the column "kind" (int) and one row per kind to the running _data() function.
void addRows();

}  // namespace HostileEntry

// Makes hostile entries and, for as long as it lives, watches its FIFOs: a reader still blocked
// on one after `rescueMs` is freed (a writer opens and closes it), so a regression fails its
// test with rescued() true instead of hanging the test until its time limit.
class HostileEntries {
 public:
  explicit HostileEntries(int rescueMs = 5000);
  ~HostileEntries();
  HostileEntries(const HostileEntries&) = delete;
  HostileEntries& operator=(const HostileEntries&) = delete;

  // Makes an entry of `kind` at `path` (nothing may lie there). `bound`: the reader's size bound
  // (OverBound). LinkElsewhere links to a regular file made beside the test's folders, whose
  // content is elsewhereContent(). False (with a warning) on failure.
  bool make(HostileEntry::Kind kind, const QString& path, qint64 bound = 0);
  // What LinkElsewhere's target holds; a reader that writes through the link changes it.
  // (A settings file of another program, which QSettings reads without a format error.)
  static QByteArray elsewhereContent() { return QByteArrayLiteral("[Elsewhere]\nkept=1\n"); }
  // The target of the last LinkElsewhere made.
  QString elsewherePath() const { return m_elsewhere; }
  // True once a reader had to be freed from one of the FIFOs.
  bool rescued() const { return m_rescued.load(); }

 private:
  void watchFifos();

  int m_rescueMs;
  QStringList m_fifos;
  QString m_elsewhere;
  int m_links = 0;
  std::atomic<bool> m_rescued{false};
  std::atomic<bool> m_stop{false};
  std::thread m_watcher;
};
