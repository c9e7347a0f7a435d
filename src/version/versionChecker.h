#pragma once

#include <QObject>

// The version document and its minimum-version gate. Until the version check is built, the
// check counts as finished with no update required, so the shell and the start-up hook proceed.
class VersionChecker : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool canUseApp READ canUseApp NOTIFY canUseAppChanged)

 public:
  static VersionChecker* instance();

  bool canUseApp() const { return m_canUseApp; }

 public slots:
  void checkMinimumSupportedVersion();

 signals:
  void canUseAppChanged();

 private:
  VersionChecker();

  bool m_canUseApp = true;
};
