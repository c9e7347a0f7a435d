#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include "platform/privilege_linux.h"

// An installation as the system administrator would leave it, in a temporary folder:
// <root>/opt/tavlo/bin/tavlo (a program whose run path is "$ORIGIN/../plugins:$ORIGIN/../lib")
// and <root>/opt/tavlo/lib/singbox.so, folders 0755, the program 0755, the library 0644, all
// owned by the test's user, which the privilege code is told to take for root.
struct InstallationTree {
  QTemporaryDir root;
  QString program;
  QString library;

  explicit InstallationTree(const QString& programSource) {
    const QString bin = path("opt/tavlo/bin");
    const QString lib = path("opt/tavlo/lib");
    program = bin + QStringLiteral("/tavlo");
    library = lib + QStringLiteral("/singbox.so");
    QDir().mkpath(bin);
    QDir().mkpath(lib);
    QFile::copy(programSource, program);
    QFile core(library);
    if (core.open(QIODevice::WriteOnly))
      core.write(
          "\x7f"
          "ELF core stand-in");
    core.close();
    for (const char* folder : {"opt", "opt/tavlo", "opt/tavlo/bin", "opt/tavlo/lib"}) {
      setMode(path(folder), 0755);
    }
    setMode(program, 0755);
    setMode(library, 0644);
  }

  QString path(const char* relative) const { return root.filePath(QString::fromLatin1(relative)); }

  static bool setMode(const QString& file, mode_t mode) {
    return ::chmod(QFile::encodeName(file).constData(), mode) == 0;
  }

  // The privilege code checks this tree, with the test's user as the owner it trusts.
  void trust() const {
    Privilege::setTrustedTreeForTesting(InstallationTrust::Tree{::geteuid(), root.path()});
    Privilege::setProgramFileForTesting(program);
  }

  static void forget() {
    Privilege::setTrustedTreeForTesting(std::nullopt);
    Privilege::setProgramFileForTesting(QString());
  }
};
