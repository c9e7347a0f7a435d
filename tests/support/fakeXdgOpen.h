#pragma once

#include <QByteArray>
#include <QStringList>
#include <QTemporaryDir>

// The browser's stand-in where the program looks for the desktop's opener: while this lives, an
// `xdg-open` of its own comes first on the process's PATH. Each run records its arguments, one
// line per run (the address when it was given exactly one argument, else "<N arguments>"), then
// ends as set here. The program starts it on its own, so a run is recorded a little after the
// window asked for it: wait for it (QTRY_COMPARE on openedUrls(), or the opener's `finished`).
class FakeXdgOpen {
 public:
  FakeXdgOpen();
  ~FakeXdgOpen();
  FakeXdgOpen(const FakeXdgOpen&) = delete;
  FakeXdgOpen& operator=(const FakeXdgOpen&) = delete;

  bool isValid() const { return m_valid; }
  // How later runs end: with this exit status (0 at first), or by SIGKILL for -1.
  void setExitStatus(int status);
  // With true no opener is on the PATH (it holds only an empty folder of this stand-in); false
  // puts the stand-in's PATH back.
  void setMissing(bool missing);
  QStringList openedUrls() const;
  void clearOpenedUrls();

 private:
  QString path(const char* name) const;

  QTemporaryDir m_dir;
  QByteArray m_savedPath;
  bool m_hadPath = false;
  bool m_valid = false;
};
