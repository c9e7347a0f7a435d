#include <QByteArray>
#include <QSemaphore>
#include <QtEndian>
#include <QtTest>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "platform/serverClock.h"
#include "platform/xReplyReader.h"
#include "slowdown.h"

// What the display sends that the program walks itself, as a display of the caller's choosing may
// send it: counts and lengths that claim more than was sent. Each is read twice: alone, in a heap
// block of exactly its size (the sanitizers' build sees a byte read past it), and followed by a
// trap, bytes past its end that a walk past the end would take for a well-formed rest (any build
// sees that).
namespace {

constexpr quint32 kClock = 0x00200007;
constexpr quint32 kTrapped = 0x00badbad;

void put8(QByteArray* bytes, quint8 value) { bytes->append(char(value)); }
void put16(QByteArray* bytes, quint16 value) {
  bytes->append(reinterpret_cast<const char*>(&value), sizeof value);
}
void put32(QByteArray* bytes, quint32 value) {
  bytes->append(reinterpret_cast<const char*>(&value), sizeof value);
}
void padTo4(QByteArray* bytes) {
  while (bytes->size() % 4 != 0) bytes->append('\0');
}

// A reply: its second byte `data`, its length field `units` (four-byte units after 32 bytes; all
// of `body` when negative), the 24 bytes of `fields`, then `body`.
QByteArray reply(quint8 data, const QByteArray& fields, const QByteArray& body, int units = -1) {
  QByteArray bytes;
  put8(&bytes, 1);
  put8(&bytes, data);
  put16(&bytes, 1);
  put32(&bytes, quint32(units < 0 ? (body.size() + 3) / 4 : units));
  bytes += fields.leftJustified(24, '\0', true);
  bytes += body;
  padTo4(&bytes);
  return bytes;
}

// The reply's own bytes: those its length field counts, as libxcb allocates them.
QByteArray ownReplyBytes(const QByteArray& bytes) {
  return bytes.left(32 + qFromLittleEndian<quint32>(bytes.constData() + 4) * 4);
}
// The same for the connection's set-up (8 bytes, and four-byte units at 6).
QByteArray ownSetupBytes(const QByteArray& bytes) {
  return bytes.left(8 + qFromLittleEndian<quint16>(bytes.constData() + 6) * 4);
}

// What a walk found, as a failure shows it.
QString found(const std::optional<quint32>& value) {
  return value ? QStringLiteral("0x%1").arg(*value, 0, 16) : QStringLiteral("nothing");
}
QString found(const std::optional<std::string_view>& value) {
  return value ? u'"' + QString::fromLatin1(value->data(), qsizetype(value->size())) + u'"'
               : QStringLiteral("nothing");
}

using Read = std::function<QString(const void*)>;

// A walk ends at once, whatever its counts claim: one held by a count the bytes do not hold
// (4,294,967,295 entries took 39 s) fails when this much has passed, not when it ends.
constexpr int kWalkBoundMs = 2000 * TestEnvironment::kSlowdown;

// Runs `read` on `bytes`, in a heap block of exactly their size, on a thread of its own: what it
// found, or nothing when it has not ended within kWalkBoundMs. A walk left running owns what it
// reads.
std::optional<QString> readWithinBound(const QByteArray& bytes, const Read& read) {
  struct Walk {
    std::unique_ptr<void, decltype(&std::free)> block{nullptr, &std::free};
    Read read;
    QString found;
    QSemaphore done;
  };
  auto walk = std::make_shared<Walk>();
  walk->block.reset(std::malloc(std::size_t(bytes.size())));
  std::memcpy(walk->block.get(), bytes.constData(), std::size_t(bytes.size()));
  walk->read = read;
  std::thread([walk] {
    walk->found = walk->read(walk->block.get());
    walk->done.release();
  }).detach();
  if (!walk->done.tryAcquire(1, kWalkBoundMs)) return std::nullopt;
  return walk->found;
}

// Runs `read` on `own`, then on `withTrap`.
void readBoth(const QByteArray& own, const QByteArray& withTrap, const Read& read,
              const QString& expected) {
  for (const QByteArray& bytes : {own, withTrap}) {
    const std::optional<QString> found = readWithinBound(bytes, read);
    QVERIFY2(found, qPrintable(QStringLiteral("the walk went on past %1 ms").arg(kWalkBoundMs)));
    QCOMPARE(*found, expected);
  }
}

// A system counter's entry: the counter, its resolution, the name's length and the name, padded.
QByteArray counterEntry(quint32 counter, const QByteArray& name, int claimedLength = -1) {
  QByteArray entry;
  put32(&entry, counter);
  put32(&entry, 0);
  put32(&entry, 1);
  put16(&entry, quint16(claimedLength < 0 ? name.size() : claimedLength));
  entry += name;
  padTo4(&entry);
  return entry;
}

QByteArray counterList(quint32 count, const QByteArray& entries, int units = -1) {
  QByteArray fields;
  put32(&fields, count);
  return reply(0, fields, entries, units);
}

QByteArray propertyReply(quint8 format, quint32 count, const QByteArray& value, int units = -1) {
  QByteArray fields;
  put32(&fields, 31);  // STRING
  put32(&fields, 0);
  put32(&fields, count);
  return reply(format, fields, value, units);
}

// A screen: its root, then one depth with `visuals` visuals (`held` of them sent).
QByteArray screen(quint32 root, quint16 visuals = 1, int held = -1) {
  QByteArray bytes;
  put32(&bytes, root);
  bytes += QByteArray(35, '\0');
  put8(&bytes, 1);
  put8(&bytes, 24);
  put8(&bytes, 0);
  put16(&bytes, visuals);
  put32(&bytes, 0);
  bytes += QByteArray(24 * (held < 0 ? visuals : held), '\0');
  return bytes;
}

// The connection's set-up: `screens` counted, then `vendor` (its length claimed as
// `vendorLength`), two pixmap formats and `roots`; its length field counts all of them.
QByteArray setup(quint8 screens, const QByteArray& roots, int vendorLength = -1) {
  const QByteArray vendor = "The Tavlo Test Server";
  QByteArray body;
  body += QByteArray(16, '\0');  // release, resource ids, motion buffer
  put16(&body, quint16(vendorLength < 0 ? vendor.size() : vendorLength));
  put16(&body, 0xffff);
  put8(&body, screens);
  put8(&body, 2);
  body += QByteArray(10, '\0');
  body += vendor;
  padTo4(&body);
  body += QByteArray(16, '\0');
  body += roots;
  QByteArray bytes;
  put8(&bytes, 1);
  put8(&bytes, 0);
  put16(&bytes, 11);
  put16(&bytes, 0);
  put16(&bytes, quint16(body.size() / 4));
  return bytes + body;
}

}  // namespace

class DisplayRepliesTest : public QObject {
  Q_OBJECT

 private slots:
  // The SERVERTIME counter in SYNC's list of system counters (ServerClock's walk): only entries
  // that lie whole inside the reply count, up to the first that does not.
  void systemCounterInsideTheReply_data() {
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<std::optional<quint32>>("expected");
    const QByteArray idle = counterEntry(3, "IDLETIME");
    const QByteArray clock = counterEntry(kClock, "SERVERTIME");
    const QByteArray trap = counterEntry(kTrapped, "SERVERTIME");
    const std::optional<quint32> none;
    QTest::newRow("a list as a server sends it")
        << counterList(3, idle + clock + counterEntry(5, "A")) << std::optional(kClock);
    QTest::newRow("an exact fit: the clock's entry ends with the reply")
        << counterList(2, idle + clock) << std::optional(kClock);
    QTest::newRow("an empty reply") << counterList(0, {}) + trap << none;
    QTest::newRow("an empty reply that counts counters") << counterList(4, {}) + trap << none;
    QTest::newRow("an empty reply that counts 0xFFFFFFFF counters")
        << counterList(0xFFFFFFFF, {}) + trap << none;
    QTest::newRow("a count past the end") << counterList(40, idle) + trap << none;
    QTest::newRow("a count past the end, the clock before it")
        << counterList(40, clock) + trap << std::optional(kClock);
    // The reply ends inside the clock's name, the rest of which follows.
    QTest::newRow("a name past the end")
        << counterList(2, idle + clock, (idle.size() + 16) / 4) << none;
    QTest::newRow("a name longer than the reply")
        << counterList(2, idle + counterEntry(kClock, "SERVERTIME", 0xffff)) + trap << none;
  }
  void systemCounterInsideTheReply() {
    QFETCH(QByteArray, list);
    QFETCH(std::optional<quint32>, expected);
    readBoth(
        ownReplyBytes(list), list,
        [](const void* reply) { return found(ServerClock::systemCounter(reply, "SERVERTIME")); },
        found(expected));
  }

  // The value of a GetProperty reply (the accessibility bus's address on the root window): its
  // count of units of its format, inside the reply.
  void propertyValueInsideTheReply_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<std::optional<QByteArray>>("expected");
    const QByteArray address = "unix:path=/run/user/1000/at-spi/bus";
    const QByteArray trap = ";tcp:host=192.0.2.1,port=1";
    const auto count = [](const QByteArray& bytes) { return quint32(bytes.size()); };
    QTest::newRow("a string") << propertyReply(8, count(address), address)
                              << std::optional(address);
    QTest::newRow("an exact fit") << propertyReply(8, 4, "unix")
                                  << std::optional<QByteArray>("unix");
    QTest::newRow("no value") << propertyReply(8, 0, {}) + trap << std::optional<QByteArray>("");
    QTest::newRow("a count past the end")
        << propertyReply(8, count(address + trap), address) + trap << std::optional<QByteArray>();
    QTest::newRow("units of a wider format past the end")
        << propertyReply(32, count(address), address) + trap << std::optional<QByteArray>();
    QTest::newRow("a value cut by the reply's length")
        << propertyReply(8, count(address), address, 2) << std::optional<QByteArray>();
  }
  void propertyValueInsideTheReply() {
    QFETCH(QByteArray, reply);
    QFETCH(std::optional<QByteArray>, expected);
    readBoth(
        ownReplyBytes(reply), reply,
        [](const void* bytes) { return found(XReplies::propertyValue(bytes)); },
        expected ? found(std::string_view(expected->constData(), std::size_t(expected->size())))
                 : found(std::optional<std::string_view>()));
  }

  // The root window of the display's screen in the connection's set-up, walked past the vendor,
  // the formats and each screen before it (their depths and visuals).
  void screenRootInsideTheSetup_data() {
    QTest::addColumn<QByteArray>("setup");
    QTest::addColumn<int>("screen");
    QTest::addColumn<std::optional<quint32>>("expected");
    const QByteArray two = screen(0x111, 3) + screen(0x222);
    const QByteArray trap = screen(kTrapped);
    const std::optional<quint32> none;
    QTest::newRow("the first screen") << setup(2, two) << 0 << std::optional<quint32>(0x111);
    QTest::newRow("the second screen") << setup(2, two) << 1 << std::optional<quint32>(0x222);
    QTest::newRow("a screen not counted") << setup(2, two) + trap << 2 << none;
    QTest::newRow("a negative screen") << setup(2, two) << -1 << none;
    QTest::newRow("more screens counted than sent") << setup(3, two) + trap << 2 << none;
    QTest::newRow("visuals counted past the end")
        << setup(2, screen(0x111, 2000, 1)) + trap << 1 << none;
    QTest::newRow("a vendor past the end") << setup(2, two, 0xffff) + trap << 0 << none;
  }
  void screenRootInsideTheSetup() {
    QFETCH(QByteArray, setup);
    QFETCH(int, screen);
    QFETCH(std::optional<quint32>, expected);
    readBoth(
        ownSetupBytes(setup), setup,
        [screen](const void* bytes) { return found(XReplies::screenRoot(bytes, screen)); },
        found(expected));
  }
};

QTEST_GUILESS_MAIN(DisplayRepliesTest)
#include "tst_displayReplies.moc"
