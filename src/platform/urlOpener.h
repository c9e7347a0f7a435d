#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

// Opens web addresses in the desktop's default browser with xdg-open, and says whether that
// worked. Qt's own opener counts an xdg-open that started as success, yet one that finds no
// browser starts, fails and ends with a non-zero status: the user must be told so.
//
// The opener is found on the PATH when asked (in a capability-holding run that PATH is the fixed
// one the entry set) and started without a shell, the address its one argument, in a session of
// its own with its standard streams on the null device, no other descriptor of the program and
// the environment the user started the program with (CallerEnvironment), so the browser it
// starts is the one the user's own PATH and XDG_DATA_DIRS lead to, and runs as from the desktop.
// Its end is watched on the GUI thread's loop through a process descriptor: nothing blocks.
// An opener still running when the program ends is left running (it may be the browser itself).
class UrlOpener : public QObject {
  Q_OBJECT

 public:
  // Without a desktop environment xdg-open runs the browser it started in its own foreground and
  // ends only with it: one still running this long after its start has opened the address.
  static constexpr int kVerdictMs = 10000;

  // `verdictMs`: tests shorten it.
  explicit UrlOpener(QObject* parent = nullptr, int verdictMs = kVerdictMs);
  ~UrlOpener() override;

  // Starts xdg-open for an http or https address. Returns the request's number (above 0), whose
  // outcome `finished` tells later, or 0 at once when the address is not a web address or no
  // opener could be started.
  Q_INVOKABLE int open(const QString& address);

  // The address as the browser is handed it: an http or https address with a host, fully
  // encoded (no blank, no control character); empty for anything else.
  static QByteArray webAddress(const QString& address);

 signals:
  // `opened` is false when the opener ended with a non-zero status or by a signal.
  void finished(int request, bool opened);

 private:
  class Launch;
  // Reaps the launch's process when it has ended and tells its outcome once.
  void collect(Launch* launch);
  void tell(Launch* launch, bool opened);

  const int m_verdictMs;
  int m_lastRequest = 0;
};
