#pragma once

#include <sys/types.h>

#include <QString>
#include <QStringList>

// Whether a program may be given file capabilities: once it carries them, every start runs with
// them, so nobody but root may be able to change what that start loads.
namespace InstallationTrust {

// The owner that counts as root and the folder where the walk up stops (the product: 0 and "/";
// tests: their own user and a temporary tree).
struct Tree {
  uid_t owner = 0;
  QString top = QStringLiteral("/");
};

// The name of the proxy-core library the program needs.
inline constexpr char kCoreLibrary[] = "singbox.so";

// Why the grant would be unsafe, or an empty text when it may go ahead. The program file, every
// folder of its run path (DT_RUNPATH or DT_RPATH, "$ORIGIN" expanded), the proxy-core library
// as the loader would find it (the run path first, then the system library folders), and every
// folder above each of them must belong to the tree's owner and be writable by no group and no
// other user. A run path entry that depends on the working folder is refused too.
QString refusalReason(const QString& programPath, const Tree& tree = Tree());

// The run path entries of an ELF program, as written ("$ORIGIN" unexpanded); empty when it has
// none. `ok` is false when the file is not a readable 64-bit little-endian ELF file.
QStringList runPath(const QString& programPath, bool* ok);

}  // namespace InstallationTrust
