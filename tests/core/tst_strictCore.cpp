// The stand-in core refuses what a real core refuses, says why on its standard output and in its
// answer, and the program passes that answer on to the user.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>
#include <chrono>
#include <functional>
#include <future>

#include "../service/serviceTestKit.h"
#include "app/appConfig.h"
#include "config/configBuilder.h"
#include "coreTestKit.h"
#include "service/nativeBridge.h"
#include "service/serviceRouting.h"

using namespace CoreTestKit;
using Mutation = std::function<void(QJsonObject&)>;
// QVariant has to hold the function object for addColumn and QFETCH to pass it from the data table
// to the test, hence this registration at global scope.
Q_DECLARE_METATYPE(Mutation)

namespace {

// Link order fixes the indexes used in the mutation paths: outbounds/0 is HK-1, 1 is JP-1 and 2 is
// US-1. The selector follows at 3 and one more outbound at 4, so reordering or adding links shifts
// the paths below.
const QStringList kLinks{
    "vless://6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e01@192.0.2.11:443?flow=xtls-rprx-vision&"
    "security=reality&sni=a.invalid&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&sid=6b#HK-1",
    "ss://YWVzLTI1Ni1nY206cHctb2s@192.0.2.12:8388#JP-1",
    "hy2://pw@192.0.2.13:8443?sni=a.invalid&obfs=salamander&obfs-password=o#US-1"};

// The document the program builds for these nodes, with routing rules and a controller.
QJsonObject programDocument(const QStringList& links, quint16 mixed, quint16 controller) {
  // The links go through the subscription parser as base64 of newline-joined text. An unparsable
  // subscription gives an empty object, which initTestCase checks for; tags.first() needs at least
  // one node to come out of the parsing.
  QJsonObject normalised;
  if (!configFromSubscriptionContent(links.join(u'\n').toUtf8().toBase64(), &normalised)) return {};
  const SubscriptionOutbounds nodes = extractProxyOutbounds(normalised);
  return buildConfig(nodes.outbounds, nodes.tags, QStringLiteral("127.0.0.1:%1").arg(controller),
                     QStringLiteral("s3cret"), QStringLiteral("proxy"), false, nodes.tags.first(),
                     mixed);
}

// A member reached by a path of object keys and array indexes ("route/rules/3/outbound").
QJsonValue at(const QJsonObject& document, const QString& path) {
  // A missing key, an index out of range or a step into the wrong type yields Undefined instead of
  // failing, because toArray() and toObject() give empty containers for other types.
  QJsonValue value = document;
  for (const QString& step : path.split(u'/')) {
    bool index = false;
    const int i = step.toInt(&index);
    value = index ? value.toArray().at(i) : value.toObject().value(step);
  }
  return value;
}

// Rebuilds the containers along the path: each call copies its node, replaces one child with the
// result for the remaining steps and returns the copy. For "route/final" the root is copied, then
// "route", and the leaf lands under "final". The caller has to store the returned value.
QJsonValue replaced(const QJsonValue& node, QStringList steps, const QJsonValue& leaf) {
  if (steps.isEmpty()) return leaf;
  const QString step = steps.takeFirst();
  bool index = false;
  const int i = step.toInt(&index);
  if (index) {
    QJsonArray array = node.toArray();
    // Removal waits for the last step; before that an undefined leaf still has to be carried down.
    // Elements after the removed one move up by one index.
    if (leaf.isUndefined() && steps.isEmpty()) {
      array.removeAt(i);
    } else {
      // An index equal to the size appends: a null is added first so that array[i] exists.
      // "outbounds/5" thus adds a sixth entry to five. A larger index is out of range.
      if (i == array.size()) array.append(QJsonValue());
      array[i] = replaced(array.at(i), steps, leaf);
    }
    return array;
  }
  QJsonObject object = node.toObject();
  if (leaf.isUndefined() && steps.isEmpty()) {
    object.remove(step);
  } else {
    // A key that does not exist reads as Undefined and turns into an empty object on the way down,
    // so a path can create new members. A mistyped path therefore adds a branch instead of
    // failing.
    object[step] = replaced(object.value(step), steps, leaf);
  }
  return object;
}

// Sets (or, with an undefined value, removes) one member of the document.
Mutation set(const QString& path, const QJsonValue& value) {
  // Path and value are captured by copy, since the mutation runs long after the table row that
  // made it was built.
  return [path, value](QJsonObject& document) {
    document = replaced(document, path.split(u'/'), value).toObject();
  };
}

// A zlib stream and its content (qCompress and qUncompress put a length in front).
QByteArray deflated(const QByteArray& content) { return qCompress(content).mid(4); }
// The four bytes in front are the big-endian size qUncompress expects, here 0x00100000, or
// 1,048,576. They start with a zero byte, so the explicit length 4 is needed to keep them from
// reading as an empty string. A broken stream gives an empty result.
QByteArray inflated(const QByteArray& stream) {
  return qUncompress(QByteArray("\x00\x10\x00\x00", 4) + stream);
}

// What the process writes to its standard output while `run` runs.
QByteArray stdoutOf(const std::function<void()>& run) {
  // Redirects the file descriptor, not just a stream object, so output that library code writes
  // straight to descriptor 1 is caught too. If the temporary file cannot be opened, `run` is not
  // called at all.
  QTemporaryFile file;
  if (!file.open()) return {};
  // Text still buffered from before must go to the real output, or it would end up in the captured
  // file.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(file.handle(), STDOUT_FILENO);
  run();
  // Flushed again while the descriptor still points at the file; later the buffered text would go
  // to the restored output and be missing from the result.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  // The duplicated descriptor shares its offset with the file, which now stands after the written
  // text.
  file.seek(0);
  return file.readAll();
}

}  // namespace

// The core is one per process and these tests share its state, so the order is fixed: initTestCase
// builds the document, a test starts the core with it or with a changed copy, and cleanup stops
// the core before the next test or data row.
class StrictCoreTest : public QObject {
  Q_OBJECT

  Knobs knobs_;
  // Built once in initTestCase and then left unchanged; tests that need a different document alter
  // a copy.
  QJsonObject document_;
  QTemporaryDir ruleFiles_;

  // A rule-set file beside the published ones, with these bytes and permissions.
  QString ruleFile(const QString& name, const QByteArray& bytes,
                   QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner) {
    // Permissions are set after writing and closing, so a file can be made unreadable and still
    // hold its content. An empty path means the file could not be written.
    QFile file(ruleFiles_.filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) return {};
    file.close();
    file.setPermissions(permissions);
    return file.fileName();
  }

  // An empty string means the start was accepted. The fallback "null" differs from it, so getting
  // the fallback cannot pass for a clean start. The serialised bytes live until the full
  // expression ends, which covers the call.
  static QString startCore(const QJsonObject& document) {
    return takeNativeString(
        desktopNativeApi().startConfig(QJsonDocument(document).toJson(QJsonDocument::Compact)),
        QStringLiteral("null"));
  }
  // Queries the core afresh on each call, as the polling QTRY macros need.
  static int state(QString* message = nullptr) {
    QString text;
    const int value = queryNativeLifecycleState(text);
    if (message) *message = text;
    return value;
  }

 private slots:
  void initTestCase() {
    QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
    QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
    AppConfig::instance()->setNoRules(false);
    // The same two ports serve all tests using document_, which is another reason the core must be
    // stopped in between.
    const QList<quint16> ports = freePorts(2);
    document_ = programDocument(kLinks, ports[0], ports[1]);
    QVERIFY(!document_.isEmpty());
    // The rule sets the document names are in place.
    QVERIFY(QFile::exists(at(document_, "route/rule_set/0/path").toString()));
  }
  // Runs after each test and data row, including those that returned early on a failed check. The
  // answer goes through takeNativeString like that of a start.
  void cleanup() { takeNativeString(desktopNativeApi().stop(), QString()); }

  void programDocumentStarts() {
    QCOMPARE(startCore(document_), QString());
    // An empty answer does not yet prove that the core runs, so its state is polled for up to five
    // seconds.
    QTRY_COMPARE_WITH_TIMEOUT(state(), NativeLifecycleState::kRunning, 5000);
  }

  // A row pairs one change to the good document with a fragment of the refusal it must cause. The
  // table reads document_, so initTestCase has to come first.
  void brokenDocumentsAreRefused_data() {
    QTest::addColumn<Mutation>("mutation");
    QTest::addColumn<QString>("message");
    const QJsonObject ss = at(document_, "outbounds/1").toObject();
    QJsonObject ssTwice = ss;
    // With port 8389 instead of 8388 the copy is a different node, and the tag JP-1 is what the
    // two share.
    ssTwice["server_port"] = 8389;
    const QJsonObject mixed = at(document_, "inbounds/0").toObject();
    QTest::newRow("duplicate outbound tag")
        << set("outbounds/5", ssTwice) << "duplicate outbound/endpoint tag: JP-1";
    QTest::newRow("duplicate inbound tag")
        << set("inbounds/1", mixed) << "initialize inbound[1]: duplicate inbound tag: mixed-in";
    QTest::newRow("final names no outbound")
        << set("route/final", "gone") << "initialize router: default outbound not found: gone";
    QTest::newRow("rule names no outbound")
        << set("route/rules/1/outbound", "gone") << "parse rule[1]: outbound not found: gone";
    // Drops the declaration of geoip-cn while the references to it stay.
    QTest::newRow("rule set not declared")
        << set("route/rule_set/3", QJsonValue::Undefined) << "rule-set not found: geoip-cn";
    QTest::newRow("rule-set file missing")
        << set("route/rule_set/0/path", "/nonexistent/geosite-cn.srs")
        << "initialize rule-set[geosite-cn]: open /nonexistent/geosite-cn.srs: No such file";
    // The damaged files below derive from a genuine rule set, so that one layer is broken at a
    // time and the layers around it stay valid.
    QFile published(at(document_, "route/rule_set/3/path").toString());
    QVERIFY(published.open(QIODevice::ReadOnly));
    const QByteArray real = published.readAll();
    QVERIFY(real.startsWith(QByteArrayLiteral("SRS\x01")));
    // The rules inside, and a zlib stream of other content in their place.
    const QByteArray rules = inflated(real.mid(4));
    QVERIFY(!rules.isEmpty());
    // Wraps content in a correct header and a correct zlib stream, so the refusal has to come from
    // reading the rules themselves.
    const auto srs = [](const QByteArray& content) { return "SRS\x01" + deflated(content); };
    QByteArray junk(4096, Qt::Uninitialized);
    // Fixed arithmetic in place of random data gives the same bytes on each run: 13 for i = 0,
    // then 7932 % 251 = 151 for i = 1.
    for (qsizetype i = 0; i < junk.size(); ++i) junk[i] = char((i * 7919 + 13) % 251);
    // Ordered from the outside in: header, version, compression, then rules. The messages start
    // with a colon because they continue the text that ends in the file's path.
    const struct {
      const char* name;
      QByteArray bytes;
      const char* message;
    } damaged[] = {
        {"not a rule set", "{\"version\":1,\"rules\":[]}",
         ": invalid rule-set file: missing SRS magic"},
        {"unknown version", "SRS\x07" + real.mid(4), ": unknown rule-set version: 7"},
        {"broken zlib stream", "SRS\x01not zlib at all", ": zlib: incorrect header check"},
        {"cut zlib stream", real.left(real.size() / 2), ": zlib: unexpected end of stream"},
        {"bytes after the stream", real + QByteArray(70, 'g'),
         ": zlib: 70 bytes after the end of the stream"},
        {"zlib stream of junk", srs(junk), ": invalid rule set: "},
        {"no rules", srs(QByteArray(1, '\0')), ": invalid rule set: no rules"},
        {"rules cut short", srs(rules.left(rules.size() - 9)),
         ": invalid rule set: rule[0]: unexpected end"},
        {"bytes after the rules", srs(rules + QByteArray(3, '\0')),
         ": invalid rule set: 3 bytes after the last rule"},
    };
    for (const auto& file : damaged) {
      const QString path = ruleFile(QString::fromLatin1(file.name), file.bytes);
      QTest::newRow(file.name) << set("route/rule_set/3/path", path)
                               << "initialize rule-set[geoip-cn]: decode " + path + file.message;
    }
    QTest::newRow("rule set is a folder")
        << set("route/rule_set/3/path", ruleFiles_.path())
        << "initialize rule-set[geoip-cn]: read " + ruleFiles_.path() + ": is a directory";
    // Root reads whatever the permissions say; the ordinary user's run covers this one.
    if (::geteuid() != 0) {
      // Empty permissions on otherwise intact content, so that opening the file is the step that
      // fails.
      const QString path = ruleFile(QStringLiteral("unreadable"), real, {});
      QTest::newRow("unreadable rule-set file")
          << set("route/rule_set/3/path", path)
          << "initialize rule-set[geoip-cn]: open " + path + ": Permission denied";
    }
    QTest::newRow("outbound type never written")
        << set("outbounds/1/type", "vmess") << "outbounds[1]: unknown outbound type: vmess";
    QTest::newRow("unknown member") << set("outbounds/1/udp_over_tcp", true)
                                    << "outbounds[1]: json: unknown field \"udp_over_tcp\"";
    // The value is the string "8388", not the number.
    QTest::newRow("member of the wrong type")
        << set("outbounds/1/server_port", "8388")
        << "outbounds[1].server_port: json: cannot unmarshal string";
    // From here to the selector row the values have acceptable JSON types and fail later, when the
    // outbound is set up; the message then names its type and tag instead of its index.
    QTest::newRow("shadowsocks method")
        << set("outbounds/1/method", "rc5-magic")
        << "initialize outbound/shadowsocks[JP-1]: unknown method: rc5-magic";
    QTest::newRow("obfs type")
        << set("outbounds/2/obfs/type", "gibberish")
        << "initialize outbound/hysteria2[US-1]: unknown obfs type: gibberish";
    QTest::newRow("vless flow")
        << set("outbounds/0/flow", "xtls-rprx-direct-udp443")
        << "initialize outbound/vless[HK-1]: unsupported flow: xtls-rprx-direct-udp443";
    QTest::newRow("reality without public key")
        << set("outbounds/0/tls/reality/public_key", QJsonValue::Undefined)
        << "initialize outbound/vless[HK-1]: invalid public_key";
    QTest::newRow("selector member missing")
        << set("outbounds/3/outbounds/1", "gone")
        << "initialize outbound/selector[proxy]: outbound not found: gone";
    QTest::newRow("dns final names no server")
        << set("dns/final", "nowhere") << "initialize dns: default server not found: nowhere";
    QTest::newRow("dns rule names no server")
        << set("dns/rules/0/server", "nowhere")
        << "initialize dns: parse rule[0]: server not found: nowhere";
    QTest::newRow("domain resolver names no server")
        << set("route/default_domain_resolver/server", "nowhere")
        << "default domain resolver: server not found: nowhere";
    QTest::newRow("dns detour names no outbound")
        << set("dns/servers/0/detour", "gone") << "detour outbound not found: gone";
  }

  void brokenDocumentsAreRefused() {
    QFETCH(Mutation, mutation);
    QFETCH(QString, message);
    QJsonObject document = document_;
    mutation(document);
    // Guards against a mutation that changes nothing, such as removing a member that is already
    // absent.
    QVERIFY(document != document_);
    QString answer;
    const QByteArray printed = stdoutOf([&] { answer = startCore(document); });
    // A fragment is enough, since some rows leave out the variable end of the message.
    QVERIFY2(answer.contains(message), qPrintable(answer));
    QString failure;
    // The state query has to repeat the answer of the start word for word.
    QCOMPARE(state(&failure), NativeLifecycleState::kFailed);
    QCOMPARE(failure, answer);
    // Printed like a real core's error line, whatever level the document asked for.
    QVERIFY2(printed.contains("ERROR " + answer.toUtf8() + "\n"), printed.constData());
  }

  // A FIFO at a rule set's path is refused at once: opened for reading it would wait for a
  // writer for good, and the start with it.
  void fifoRuleSetDoesNotHoldUpTheStart() {
    const QString path = ruleFiles_.filePath(QStringLiteral("geoip-cn.fifo"));
    // mkfifo fails if the path already exists.
    QFile::remove(path);
    QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
    QJsonObject document = document_;
    set("route/rule_set/3/path", path)(document);
    // The start runs on another thread so the test can give up on it. That thread uses `document`
    // by reference, so it must finish before this function returns.
    std::future<QString> answer =
        std::async(std::launch::async, [&document] { return startCore(document); });
    // Returning at once would not help: a future from std::async waits for its thread when
    // destroyed. O_NONBLOCK keeps the rescue open below from blocking itself; it fails with -1 if
    // nobody is reading.
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // A writer lets the waiting open return, so the test ends either way.
      const int writer = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
      answer.wait();
      if (writer >= 0) ::close(writer);
      QFAIL("the start waited on the FIFO");
    }
    QCOMPARE(answer.get(), "initialize rule-set[geoip-cn]: read " + path + ": not a regular file");
    QCOMPARE(state(), NativeLifecycleState::kFailed);
  }

  // One node the core would refuse among a hundred: the subscription still starts and selects.
  void subscriptionWithOneBadLineConnects() {
    QStringList links;
    for (int i = 0; i < 100; ++i)
      links << QStringLiteral("ss://YWVzLTI1Ni1nY206cHctb2s@192.0.2.%1:8388#N-%2")
                   .arg(i % 250 + 1)
                   .arg(i);
    // Lands between N-49 and N-50. The 101 links must give 100 nodes, so this one is dropped while
    // the document is built and does not reach the core.
    links.insert(50, QStringLiteral("ss://cmM1LW1hZ2ljOnB3@192.0.2.99:8388#Bad"));
    const QList<quint16> ports = freePorts(2);
    const QJsonObject document = programDocument(links, ports[0], ports[1]);
    QCOMPARE(at(document, "outbounds").toArray().size(), 102);  // with selector and direct
    QCOMPARE(startCore(document), QString());
    QTRY_COMPARE_WITH_TIMEOUT(state(), NativeLifecycleState::kRunning, 5000);
    // N-99 comes after the bad line, so selecting it shows that the nodes behind that line
    // survived. The port and bearer value must match those given to programDocument; a 204 has no
    // body, so the status code is the whole output.
    const CurlResult put = runCurl(
        {"-X", "PUT", "-H", "Authorization: Bearer s3cret", "-w", "%{http_code}", "--data-binary",
         R"({"name":"N-99"})", QStringLiteral("http://127.0.0.1:%1/proxies/proxy").arg(ports[1])});
    QCOMPARE(put.output, QByteArray("204"));
  }

  // The program reports a refused start as the core worded it.
  void serviceReportsTheRefusal() {
    ServiceRouting::setAccountStateForTesting(true, true);
    const QString url = QStringLiteral("/api/subscribe?token=strict-core-7a1");
    ServiceTestKit::installSubscription(url, {ServiceTestKit::ssLink("HK-VIP-01")});
    SubscriptionOutbounds outbounds = SubscriptionHandler::instance()->outboundsFor(url);
    // The method is changed after parsing, because a link with a refused method would be dropped,
    // as the test above shows. toObject() returns a copy, so the node has to be put back into the
    // array and the outbounds stored again.
    QJsonObject node = outbounds.outbounds.at(0).toObject();
    node["method"] = QStringLiteral("rc5-magic");
    outbounds.outbounds[0] = node;
    SubscriptionHandler::instance()->setOutbounds(url, outbounds);

    service s(nullptr);
    s.setTunEnabled(false);
    QVERIFY(s.selectSubscriptionRoute(url, QStringLiteral("HK-VIP-01"), false));
    // Attached before the toggle, so a failure signalled during the call is counted too.
    QSignalSpy failed(&s, &service::connectionFailed);
    s.ToggleConnection();
    const QString expected =
        QStringLiteral("initialize outbound/shadowsocks[HK-VIP-01]: unknown method: rc5-magic");
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 10000);
    QCOMPARE(failed.first().first().toString(), expected);
    // After the failure the service must be neither connected nor still in transition.
    QVERIFY(!s.isConnected());
    QVERIFY(!s.connectionTransitionActive());
    // The log has to carry the same wording, directly after the prefix on one line.
    QVERIFY(!LogCapture::flushAndReadAll()
                 .filter(QStringLiteral(
                             "[Service][ToggleConnection][Desktop]: Start reported an error:") +
                         expected)
                 .isEmpty());
  }
};

QTEST_GUILESS_MAIN(StrictCoreTest)
#include "tst_strictCore.moc"
