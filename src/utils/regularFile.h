#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QString>

#include "utils/fdCloser.h"

// What the program reads from a folder its user can change (its data, settings and cache
// folders) may be anything by then: a FIFO or a device blocks the open or never ends the read,
// a directory or a huge file would be read whole on the GUI thread, a link leads elsewhere.
// Every such read goes through here: the path is opened without blocking (O_NONBLOCK), without
// following a last link where the program owns the name, and fstat must show a regular file of
// at most the reader's bound before a byte is read. A socket cannot be opened at all.

// Whether a link at the last component of the path is followed.
enum class FinalLink {
  Refuse,  // the program's own files (rule sets, logs): a link there is refused
  Follow,  // the user's own documents (the settings files, which a dotfile manager may link)
};

struct RegularFile {
  enum class Status {
    Opened,      // a regular file within the bound, open for reading in `fd`
    Missing,     // nothing at the path
    NotRegular,  // a directory, FIFO, socket, device, or a link where links are refused
    TooLarge,    // a regular file over the bound
    Unreadable,  // any other failure (no permission, a read error)
  };

  Status status = Status::Unreadable;
  FdHolder fd = makeFdHolder(-1);
  qint64 size = 0;
  // Why the file was not opened: "a FIFO", "larger than 4096 bytes", or the system's error text.
  QString reason;

  bool opened() const { return status == Status::Opened; }
  // A refusal the reader replaces with its own copy or the default: not regular, or too large.
  bool refused() const { return status == Status::NotRegular || status == Status::TooLarge; }

  // What a file of this mode is, for a record: "a directory", "a FIFO", "a socket", ...
  static QString kindOf(mode_t mode);

  // Opens `path` for reading as the rule above says.
  static RegularFile open(const QString& path, qint64 maxBytes, FinalLink link);
  // Opens `path` and reads it whole into `*bytes` (at most `maxBytes`); the status says what
  // happened, Unreadable also for a failed read.
  static RegularFile read(const QString& path, qint64 maxBytes, FinalLink link, QByteArray* bytes);
};

// How many names moveAside tries: "<path>.refused", then "<path>.refused.1" up to ".refused.99".
constexpr int kRefusedNames = 100;

// Renames whatever lies at `path` (the entry itself, never what a link leads to) out of the
// program's way, to the first of the names above that nothing holds yet: an earlier refused copy
// is kept. Returns the new name, or an empty text when nothing could be moved (every name taken
// included).
QString moveAside(const QString& path);
