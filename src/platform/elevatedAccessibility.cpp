#include "platform/elevatedAccessibility.h"

#include <xcb/xcb.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QString>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "logger/logger.h"
#include "platform/checkedBus.h"
#include "platform/elevatedRun.h"
#include "platform/xReplyReader.h"

namespace ElevatedAccessibility {
namespace {

// Qt's name for the bridge's connection.
const QString kConnectionName = QStringLiteral("a11y");
const QString kRegistry = QStringLiteral("org.a11y.Bus");
// Where the bridge looks for its bus's address first.
constexpr char kAddressVariable[] = "AT_SPI_BUS_ADDRESS";
// The user's session answers each question within this, or it has no accessibility bus.
constexpr int kAnswerMs = 2000;

template <typename Reply>
using XReply = std::unique_ptr<Reply, decltype(&std::free)>;

// The root window's AT_SPI_BUS of the display's screen, read as the xcb platform reads it for the
// bridge (a string of at most 512 bytes); "" without one.
QString displayAddress() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
  if (connection == nullptr) return {};
  char* host = nullptr;
  int displayNumber = 0;
  int screenNumber = 0;
  if (xcb_parse_display(nullptr, &host, &displayNumber, &screenNumber) == 0) screenNumber = 0;
  std::free(host);
  // The display is the caller's: its set-up and replies are read by the bytes that came.
  const std::optional<uint32_t> root =
      XReplies::screenRoot(xcb_get_setup(connection), screenNumber);
  if (!root) return {};
  constexpr char kName[] = "AT_SPI_BUS";
  const XReply<xcb_intern_atom_reply_t> atom(
      xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, std::strlen(kName), kName),
                            nullptr),
      &std::free);
  if (!atom || atom->atom == XCB_ATOM_NONE) return {};
  const XReply<xcb_get_property_reply_t> property(
      xcb_get_property_reply(
          connection, xcb_get_property(connection, 0, *root, atom->atom, XCB_ATOM_STRING, 0, 128),
          nullptr),
      &std::free);
  const std::optional<std::string_view> value = XReplies::propertyValue(property.get());
  if (!value) return {};
  return QString::fromLatin1(value->data(), qsizetype(value->size()));
}

// What org.a11y.Bus.GetAddress answers on the session bus; "" when nothing there answers with a
// string.
QString registryAddress() {
  QDBusConnection session = QDBusConnection::sessionBus();
  if (!session.isConnected()) return {};
  QDBusMessage owned = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
  owned << kRegistry;
  const QDBusMessage answer = session.call(owned, QDBus::Block, kAnswerMs);
  if (answer.signature() != QLatin1String("b") || !answer.arguments().value(0).toBool()) return {};
  const QDBusMessage address =
      session.call(QDBusMessage::createMethodCall(kRegistry, QStringLiteral("/org/a11y/bus"),
                                                  kRegistry, QStringLiteral("GetAddress")),
                   QDBus::Block, kAnswerMs);
  return address.signature() == QLatin1String("s") ? address.arguments().value(0).toString()
                                                   : QString();
}

}  // namespace

void nameNoBusYet() {
  if (ElevatedRun::isElevated()) ::setenv(kAddressVariable, ElevatedRun::kNoSessionBus, 1);
}

void claimBus() {
  if (!ElevatedRun::isElevated()) return;
  // The bridge's own order: the display's address is taken at once, GetAddress's answer later.
  QString source = QStringLiteral("the display's AT_SPI_BUS");
  QString address = displayAddress();
  if (address.isEmpty()) {
    source = QStringLiteral("org.a11y.Bus.GetAddress");
    address = registryAddress();
  }
  QString reason;
  if (address.isEmpty()) {
    reason = QStringLiteral(
        "no accessibility bus (no AT_SPI_BUS on the display, no address from "
        "org.a11y.Bus on the session bus)");
  } else if (CheckedBus::connect(address, kConnectionName, &reason)) {
    // Replaced in place (nameNoBusYet): the environment's table stays where other threads read it.
    qputenv(kAddressVariable, address.toLocal8Bit());
    return;
  } else {
    reason = QStringLiteral("the bus %1 names is refused: %2").arg(source, reason);
  }
  // A connection to nothing under the bridge's name, and the address named to it: the bridge
  // never opens another. It counts itself on, and nothing hears it.
  QDBusConnection::connectToBus(QString::fromLatin1(ElevatedRun::kNoSessionBus), kConnectionName);
  Logger() << "[Main] Accessibility is off in this run with capabilities: " << reason;
}

}  // namespace ElevatedAccessibility
