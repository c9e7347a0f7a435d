#pragma once

#include <sys/types.h>

#include <QString>
#include <QStringList>
#include <optional>

// Whether a program may be given file capabilities: once it carries them, every start runs with
// them, so nobody but root may be able to change what that start loads.
namespace InstallationTrust {

// The owner that counts as root besides root itself and the folder where the walk up stops (the
// product: 0 and "/"; tests: their own user and a temporary tree, above which nothing is judged).
struct Tree {
  uid_t owner = 0;
  QString top = QStringLiteral("/");
};

// The name of the proxy-core library the program needs.
inline constexpr char kCoreLibrary[] = "singbox.so";

// Why the grant would be unsafe, or an empty text when it may go ahead. Every path is resolved one
// component at a time with lstat, links followed by hand: each folder entered (so each folder
// that holds a link or a target) and each file must be root's and writable by no group and no
// other user. Checked so: the program, its interpreter and every library of its DT_NEEDED closure
// as the loader finds them (DT_RPATH of the object and of those that loaded it unless it has a
// DT_RUNPATH, its DT_RUNPATH, then the system library folders), each folder searched before a
// library is found, and the proxy-core library with its own closure. A run path entry that
// depends on the working folder, or a library named by a path relative to it, is refused.
// The program file must also have exactly one link.
QString refusalReason(const QString& programPath, const Tree& tree = Tree());

// The same check for the file this process runs (`self`: the product passes "/proc/self/exe"),
// by the name that link gives; refused too when that name no longer leads to the running file.
QString runningProgramRefusal(const Tree& tree = Tree(),
                              const QString& self = QStringLiteral("/proc/self/exe"));

// The dynamic section of a 64-bit little-endian ELF file, as written ("$ORIGIN" unexpanded).
struct Dynamic {
  QString interpreter;  // PT_INTERP, empty without one
  QStringList needed;   // DT_NEEDED, in order
  QStringList runPath;  // DT_RUNPATH entries
  QStringList rpath;    // DT_RPATH entries
  bool hasRunPath = false;
};
// nullopt when the file is not a readable, well-formed 64-bit little-endian ELF file.
std::optional<Dynamic> readDynamic(const QString& path);

}  // namespace InstallationTrust
