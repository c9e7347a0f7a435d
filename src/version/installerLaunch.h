#pragma once

#include <QString>
#include <QStringList>

// Starts the program behind the open file descriptor `fd` as a detached process (its own
// session, not a child of this one), with `program` as its argv[0] and no other argument, in
// `workingDirectory`, with exactly `environment` ("NAME=value" entries). The bytes that run are
// those of the file the descriptor was opened on, whatever its path names by then. True once the
// program has been executed; false when the folder, the fork or the exec failed.
bool startDetachedFromDescriptor(int fd, const QString& program, const QString& workingDirectory,
                                 const QStringList& environment);
