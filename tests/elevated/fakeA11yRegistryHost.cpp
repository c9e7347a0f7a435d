// The accessibility registry of a user's session (what at-spi-bus-launcher serves as
// org.a11y.Bus) on the session bus of its environment, until it is killed: a screen reader is
// on, and GetAddress answers with the address given as the argument. Prints "ready" once it owns
// the name.
#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusError>
#include <cstdio>

class BusAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.a11y.Bus")

 public:
  BusAdaptor(QObject* parent, QString address)
      : QDBusAbstractAdaptor(parent), m_address(std::move(address)) {}

 public slots:
  QString GetAddress() { return m_address; }

 private:
  QString m_address;
};

class StatusAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.a11y.Status")
  Q_PROPERTY(bool IsEnabled READ on)
  Q_PROPERTY(bool ScreenReaderEnabled READ on)

 public:
  explicit StatusAdaptor(QObject* parent) : QDBusAbstractAdaptor(parent) {}
  bool on() const { return true; }
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: fakeA11yRegistryHost ADDRESS\n");
    return 2;
  }
  QObject registry;
  new BusAdaptor(&registry, QString::fromLocal8Bit(argv[1]));
  new StatusAdaptor(&registry);
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.registerObject(QStringLiteral("/org/a11y/bus"), &registry) ||
      !bus.registerService(QStringLiteral("org.a11y.Bus"))) {
    std::fprintf(stderr, "cannot serve org.a11y.Bus: %s\n", qPrintable(bus.lastError().message()));
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  return app.exec();
}

#include "fakeA11yRegistryHost.moc"
