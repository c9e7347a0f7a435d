#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include "platform/privilege_linux.h"

// An installation as the system administrator would leave it, in a temporary folder:
// <root>/opt/tavlo/bin/tavlo (a program whose run path is "$ORIGIN/../plugins:$ORIGIN/../lib"),
// <root>/opt/tavlo/lib/singbox.so (a core whose run path "$ORIGIN/../coredeps" leads to its
// dependency in <root>/opt/tavlo/coredeps), folders 0755, the program 0755, the libraries 0644,
// all owned by the test's user, which the privilege code is told to take for root.
struct InstallationTree {
  QTemporaryDir root;
  QString program;
  QString library;
  QString dependency;

  InstallationTree(const QString& programSource, const QString& coreSource,
                   const QString& dependencySource) {
    program = path("opt/tavlo/bin") + QStringLiteral("/tavlo");
    library = path("opt/tavlo/lib") + QStringLiteral("/singbox.so");
    dependency = path("opt/tavlo/coredeps") + u'/' + QFileInfo(dependencySource).fileName();
    for (const char* folder : {"opt/tavlo/bin", "opt/tavlo/lib", "opt/tavlo/coredeps"})
      QDir().mkpath(path(folder));
    QFile::copy(programSource, program);
    QFile::copy(coreSource, library);
    QFile::copy(dependencySource, dependency);
    for (const char* folder : {"opt", "opt/tavlo", "opt/tavlo/bin", "opt/tavlo/lib",
                               "opt/tavlo/coredeps"}) {
      setMode(path(folder), 0755);
    }
    setMode(program, 0755);
    setMode(library, 0644);
    setMode(dependency, 0644);
  }

  QString path(const char* relative) const { return root.filePath(QString::fromLatin1(relative)); }

  static bool setMode(const QString& file, mode_t mode) {
    return ::chmod(QFile::encodeName(file).constData(), mode) == 0;
  }

  // Moves the installation's folder to <root>/real/tavlo and puts a chain of links in its place:
  // opt/tavlo -> <root>/home/link -> <root>/real/tavlo, with <root>/home made `homeMode`.
  bool relinkInstallation(mode_t homeMode) const {
    if (!QDir().mkpath(path("real")) || !QDir().mkpath(path("home")) ||
        !QDir().rename(path("opt/tavlo"), path("real/tavlo")))
      return false;
    return QFile::link(path("real/tavlo"), path("home/link")) &&
           QFile::link(path("home/link"), path("opt/tavlo")) && setMode(path("real"), 0755) &&
           setMode(path("home"), homeMode);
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
