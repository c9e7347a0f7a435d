/*
 * Writes a shell script named xdg-open into a temporary folder and puts that folder on PATH. The
 * script and this class talk through two files there: "opened" collects the runs, and "status"
 * says how the next one ends.
 */
#include "fakeXdgOpen.h"

#include <QDir>
#include <QFile>

FakeXdgOpen::FakeXdgOpen()
    : m_savedPath(qgetenv("PATH")), m_hadPath(qEnvironmentVariableIsSet("PATH")) {
  // Every early return leaves m_valid false and PATH as it was.
  if (!m_dir.isValid() || !QDir(m_dir.path()).mkdir(QStringLiteral("bin")) ||
      !QDir(m_dir.path()).mkdir(QStringLiteral("empty")))
    return;
  const QByteArray record = path("opened").toLocal8Bit();
  const QByteArray status = path("status").toLocal8Bit();
  const QByteArray script =
      "#!/bin/sh\n"
      "if [ \"$#\" -eq 1 ]; then printf '%s\\n' \"$1\" >> '" +
      record +
      "'\n"
      "else printf '<%s arguments>\\n' \"$#\" >> '" +
      record +
      "'; fi\n"
      "status=$(cat '" +
      status +
      "' 2>/dev/null)\n"
      "if [ \"$status\" = kill ]; then kill -KILL $$; fi\n"
      "exit \"${status:-0}\"\n";
  QFile file(path("bin/xdg-open"));
  if (!file.open(QIODevice::WriteOnly) || file.write(script) != script.size()) return;
  // Closed before any run, since Linux refuses to execute a file still open for writing.
  file.close();
  if (!file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) return;
  setMissing(false);
  m_valid = true;
}

FakeXdgOpen::~FakeXdgOpen() {
  if (m_hadPath)
    qputenv("PATH", m_savedPath);
  else
    qunsetenv("PATH");
}

QString FakeXdgOpen::path(const char* name) const {
  return m_dir.filePath(QString::fromLatin1(name));
}

void FakeXdgOpen::setExitStatus(int status) {
  QFile file(path("status"));
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
    file.write(status < 0 ? QByteArray("kill") : QByteArray::number(status));
}

void FakeXdgOpen::setMissing(bool missing) {
  // Built from the saved PATH each time, so repeated calls do not stack folders.
  qputenv("PATH", missing ? path("empty").toLocal8Bit()
                          : path("bin").toLocal8Bit() + (m_hadPath ? ":" + m_savedPath : ""));
}

QStringList FakeXdgOpen::openedUrls() const {
  QFile file(path("opened"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  QStringList urls = QString::fromUtf8(file.readAll()).split(u'\n');
  // "a\nb\n" splits into "a", "b" and an empty string, which is dropped here.
  urls.removeLast();  // after the last line's end
  return urls;
}

void FakeXdgOpen::clearOpenedUrls() { QFile::remove(path("opened")); }
