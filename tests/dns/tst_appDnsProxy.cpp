#include <QtTest>
class TestAppDnsProxy : public QObject {
  Q_OBJECT
 private slots:
  void placeholder() {}
};
QTEST_GUILESS_MAIN(TestAppDnsProxy)
#include "tst_appDnsProxy.moc"
