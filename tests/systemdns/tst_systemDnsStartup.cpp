/*
 * Checks the startup path for system DNS: an inspection on a worker, the decision whether a helper
 * is needed, the helper run under a time limit, and the one log line that reports the outcome.
 * Fake executors and small shell scripts stand in for the network manager, the launcher and the
 * program. A message handler diverts the DNS log lines into a list that the tests read back.
 * Asynchronous results arrive through a context object, so the tests spin the event loop to
 * receive them and destroy that object to cancel.
 */
#include <unistd.h>

#include <QtTest>
#include <chrono>
#include <thread>

#include "dns/systemDnsStartup.h"
#include "fakeNetworkManager.h"

using namespace SystemDns;

namespace {

const QString kU1 = QStringLiteral("11111111-2222-3333-4444-555555555555");

// Holds copies because the pointers in a QMessageLogContext need not outlive the handler call; for
// the file, whether one was given is enough.
struct CapturedMessage {
  QtMsgType type;
  QString category;
  bool hasFile;
  QString text;
};
// No lock guards this list, so lines with the DNS prefix have to be logged on the test's thread.
QList<CapturedMessage> captured;
QtMessageHandler previousHandler = nullptr;

// Lines with the DNS prefix are kept and not passed on, so they stay out of the test output;
// everything else goes to the handler that was installed before. A null category is stored as an
// empty string.
void captureHandler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (text.startsWith(QLatin1String("[Network][DNS]:"))) {
    captured.append({type, QString::fromLatin1(context.category ? context.category : ""),
                     context.file != nullptr, text});
    return;
  }
  previousHandler(type, context, text);
}

// Other DNS lines share the prefix and are captured too, so startup lines are picked out by their
// event name before they are counted.
QStringList startupLines() {
  QStringList lines;
  for (const CapturedMessage& message : captured) {
    if (message.text.contains(QLatin1String("startup_system_dns"))) lines.append(message.text);
  }
  return lines;
}

// Holds the fake by reference, so it must outlive any inspection using this executor. The cancel
// flag is ignored: a command given to the fake cannot be interrupted midway.
CancellableExecutor cancellable(FakeNetworkManager& nm) {
  return [&nm](const Command& command, const std::atomic<bool>&) { return nm.run(command); };
}

// Returns an empty path if the file cannot be created. The file is closed before anyone runs it,
// since Linux refuses to execute a file that is still open for writing.
QString writeScript(const QTemporaryDir& dir, const QString& name, const QString& body) {
  const QString path = dir.filePath(name);
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return {};
  file.write("#!/bin/sh\n" + body.toUtf8() + "\n");
  file.close();
  file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return path;
}

}  // namespace

class TestSystemDnsStartup : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test calls this once, before the first test, so previousHandler is set by the time a test
  // logs anything.
  void initTestCase() { previousHandler = qInstallMessageHandler(captureHandler); }
  // Runs before every test and every data row, so the line counts start from zero each time.
  void init() { captured.clear(); }

  // In the two count columns -1 means unknown and 0 means known to be none. Code 7 restored the
  // old settings, so changed is 0; code 4 left the rollback incomplete, so changed is -1.
  void helperExitMapping_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<int>("inspected");
    QTest::addColumn<int>("changed");
    QTest::newRow("0") << 0 << "configured"
                       << "" << -1 << -1;
    QTest::newRow("2") << 2 << "unsupported"
                       << "" << -1 << 0;
    QTest::newRow("3") << 3 << "failed"
                       << "system_dns_inspection_failed" << -1 << 0;
    QTest::newRow("4") << 4 << "partial_failure"
                       << "apply_failed_rollback_incomplete_or_external_change" << -1 << -1;
    QTest::newRow("5") << 5 << "app_dns_fallback"
                       << "authorization_cancelled" << -1 << 0;
    QTest::newRow("126") << 126 << "app_dns_fallback"
                         << "authorization_cancelled" << -1 << 0;
    QTest::newRow("6") << 6 << "app_dns_fallback"
                       << "helper_already_running" << -1 << -1;
    QTest::newRow("7") << 7 << "failed"
                       << "apply_failed_previous_settings_restored" << -1 << 0;
    QTest::newRow("8") << 8 << "already_configured"
                       << "" << -1 << 0;
    QTest::newRow("9") << 9 << "no_active_adapter"
                       << "" << 0 << 0;
    QTest::newRow("10") << 10 << "app_dns_fallback"
                        << "configured_resolvers_unreachable" << 0 << 0;
    // Not a real exit status: the monitor reports -2 when its time limit passes while the helper
    // is still running.
    QTest::newRow("-2") << -2 << "app_dns_fallback"
                        << "helper_still_running" << -1 << -1;
    // Codes without a meaning of their own share one outcome. Among them are -1, for a helper that
    // was cancelled or had no launcher, and 127, for a launcher that could not be executed.
    for (int code : {-1, 1, 11, 127, 255}) {
      QTest::addRow("%d", code) << code << "app_dns_fallback"
                                << "helper_failed" << -1 << -1;
    }
  }
  void helperExitMapping() {
    QFETCH(int, code);
    QFETCH(QString, status);
    QFETCH(QString, detail);
    QFETCH(int, inspected);
    QFETCH(int, changed);
    const Result result = resultFromHelperExit(code);
    QCOMPARE(result.status, status);
    QCOMPARE(result.detail, detail);
    QCOMPARE(result.inspected, inspected);
    QCOMPARE(result.changed, changed);
    // A helper's result must not ask for another change, whatever its code.
    QVERIFY(!result.changeNeeded);
  }

  void lineShape() {
    Result already;
    already.status = QStringLiteral("already_configured");
    already.inspected = 2;
    // Each flag decides whether the number before it is printed. With both false, neither
    // helperExit nor preInspected appears in the line.
    logStartupSystemDns(already, 0, false, 0, false);
    QCOMPARE(captured.size(), 1);
    QCOMPARE(captured[0].type, QtInfoMsg);
    QCOMPARE(captured[0].category, QStringLiteral("default"));
    QVERIFY(!captured[0].hasFile);
    QCOMPARE(captured[0].text,
             QStringLiteral("[Network][DNS]: {\"changed\":0,\"detail\":\"\",\"event\":"
                            "\"startup_system_dns\",\"inspected\":2,\"outcome\":"
                            "\"already_configured\"}"));
    // Exit 0 leaves both counts at -1, which the JSON shows as null, while the 3 adapters seen
    // beforehand are kept as preInspected.
    QCOMPARE(startupSystemDnsJson(resultFromHelperExit(0), 0, true, 3, true),
             QStringLiteral("{\"changed\":null,\"detail\":\"\",\"event\":\"startup_system_dns\","
                            "\"helperExit\":0,\"inspected\":null,\"outcome\":\"configured\","
                            "\"preInspected\":3}"));
    // The helper has not exited, so its flag is false and -2 shows up in the detail text, not as
    // helperExit.
    QCOMPARE(startupSystemDnsJson(resultFromHelperExit(-2), -2, false, 1, true),
             QStringLiteral("{\"changed\":null,\"detail\":\"helper_still_running\",\"event\":"
                            "\"startup_system_dns\",\"inspected\":null,\"outcome\":"
                            "\"app_dns_fallback\",\"preInspected\":1}"));
  }

  void inspectionDeliversOnTheContextThread() {
    FakeNetworkManager nm;
    nm.add(kU1, QStringLiteral("eth0"));
    QObject context;
    QList<Result> results;
    Qt::HANDLE callbackThread = nullptr;
    inspectAsync(Platform::Linux, cancellable(nm), &context, [&](const Result& result) {
      results.append(result);
      callbackThread = QThread::currentThreadId();
    });
    QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, 3000);
    QCOMPARE(callbackThread, QThread::currentThreadId());
    QCOMPARE(results[0].status, QStringLiteral("needs_configuration"));
    QVERIFY(results[0].changeNeeded);
    // Inspecting must only read: even when a change is needed, no modify command may be issued.
    QVERIFY(nm.commandsContaining(QStringLiteral(" modify ")).isEmpty());
    // What the inspection attached to the context has to go once the result is delivered, or a
    // long-lived context would collect leftovers.
    QTRY_VERIFY_WITH_TIMEOUT(context.children().isEmpty(), 3000);

    // Without a context there is no thread to deliver on, so the callback must not run and the
    // list stays at one result.
    inspectAsync(Platform::Linux, cancellable(nm), nullptr,
                 [&](const Result&) { results.append(Result{}); });
    QTest::qWait(50);
    QCOMPARE(results.size(), 1);
  }

  void inspectionCancelled_data() {
    QTest::addColumn<bool>("viaQuit");
    QTest::newRow("context destroyed") << false;
    QTest::newRow("application quits") << true;
  }
  void inspectionCancelled() {
    QFETCH(bool, viaQuit);
    std::atomic<bool> commandRunning{false};
    std::atomic<int> commandsRun{0};
    // A command that runs until it is cancelled, like a hung nmcli.
    CancellableExecutor hanging = [&](const Command&, const std::atomic<bool>& cancel) {
      commandsRun.fetch_add(1);
      commandRunning.store(true);
      while (!cancel.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return CommandResult{};
    };
    auto* context = new QObject;
    bool called = false;
    inspectAsync(Platform::Linux, hanging, context, [&](const Result&) { called = true; });
    // Cancelling before the command has started would not test the interruption of a running one.
    QTRY_VERIFY_WITH_TIMEOUT(commandRunning.load(), 3000);
    if (viaQuit) {
      // Invoking the signal by name runs what is connected to it without ending the test
      // application.
      QVERIFY(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit"));
    }
    delete context;  // blocks until the worker has ended
    // The cancelled command returns an empty result, and the inspection must not go on to a second
    // command.
    QCOMPARE(commandsRun.load(), 1);
    QTest::qWait(50);
    QVERIFY(!called);
    QVERIFY(startupLines().isEmpty());
  }

  void helperMonitor_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("expected");
    QTest::addColumn<bool>("called");
    QTest::newRow("exit code") << "exit" << 7 << true;
    QTest::newRow("throws") << "throw" << -1 << true;
    QTest::newRow("still running") << "hang" << -2 << true;
    QTest::newRow("context goes first") << "orphan" << 0 << false;
  }
  void helperMonitor() {
    QFETCH(QString, kind);
    QFETCH(int, expected);
    QFETCH(bool, called);
    // Shared, not a local captured by reference, because the operation may still be running on its
    // own thread when the test function returns.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    HelperOperation operation = [kind, finished](const std::atomic<bool>& cancel) -> int {
      if (kind == QLatin1String("throw")) throw std::runtime_error("boom");
      // The hang and orphan kinds both wait for cancellation and then return 7. That late 7 must
      // not reach the callback, which has had -2 or nothing at all.
      if (kind != QLatin1String("exit")) {
        while (!cancel.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      finished->store(true);
      return 7;
    };
    auto* context = new QObject;
    QList<int> codes;
    // The limit is 300 ms: the hang row passes it and gets -2, while the exit and throw rows end
    // well before it.
    monitorHelperAsync(
        context, operation, [&codes](int code) { codes.append(code); }, 300);
    if (kind == QLatin1String("orphan")) {
      delete context;
      context = nullptr;
      QTest::qWait(400);  // past the limit: neither a code nor -2 arrives
    } else {
      QTRY_COMPARE_WITH_TIMEOUT(codes.size(), 1, 3000);
      QCOMPARE(codes[0], expected);
      // The poll ends with its holder, which lets a still-running operation go.
      QTRY_VERIFY_WITH_TIMEOUT(context->children().isEmpty(), 2000);
      if (kind == QLatin1String("hang")) QTRY_VERIFY_WITH_TIMEOUT(finished->load(), 2000);
    }
    QCOMPARE(!codes.isEmpty(), called);
    delete context;
  }

  void launcherArguments() {
    QTemporaryDir dir(qEnvironmentVariable("TAVLO_TEST_TMP", QDir::tempPath()) +
                      QStringLiteral("/launch-XXXXXX"));
    const QString record = dir.filePath(QStringLiteral("args"));
    // Records its own path and its arguments one per line, then exits with 126, so both the
    // command line and the returned code can be checked.
    const QString launcher =
        writeScript(dir, QStringLiteral("pkexec"),
                    QStringLiteral("printf '%s\\n' \"$0\" \"$@\" > '%1'; exit 126").arg(record));
    const QString program = writeScript(dir, QStringLiteral("tavlo"), QStringLiteral("exit 9"));
    const std::atomic<bool> notCancelled{false};

    QCOMPARE(helperOperation(launcher, program, false)(notCancelled), 126);
    QFile file(record);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts),
             (QStringList{launcher, program, QStringLiteral("--configure-system-dns")}));

    QCOMPARE(helperOperation(program, program, true)(notCancelled), 9);
    // An empty launcher path gives -1 without running the program, whose script would have
    // returned 9.
    QCOMPARE(helperOperation(QString(), program, false)(notCancelled), -1);
    const std::atomic<bool> cancelled{true};
    // The flag is already set before the start, so the result is -1 and not the script's 9.
    QCOMPARE(helperOperation(program, program, true)(cancelled), -1);
    // Nothing to execute: the child leaves with 127.
    QCOMPARE(helperOperation(dir.filePath(QStringLiteral("absent")), program, false)(notCancelled),
             127);
  }

  void decisionAndHelperLine() {
    QTemporaryDir dir(qEnvironmentVariable("TAVLO_TEST_TMP", QDir::tempPath()) +
                      QStringLiteral("/helper-XXXXXX"));
    QObject context;
    Result pre;
    pre.inspected = 2;
    // No change needed: one line from the inspection itself, no helper.
    pre.status = QStringLiteral("no_active_adapter");
    // changeNeeded is still false here, so the missing program path does not matter; a helper
    // start would show up as helperExit in the line or as a child of the context.
    handleStartupInspection(&context, dir.filePath(QStringLiteral("never-run")), pre);
    QCOMPARE(startupLines().size(), 1);
    QVERIFY(startupLines()[0].contains(QLatin1String("\"outcome\":\"no_active_adapter\"")));
    QVERIFY(!startupLines()[0].contains(QLatin1String("helperExit")));
    QVERIFY(context.children().isEmpty());

    if (::geteuid() != 0) {
      QSKIP("the direct helper start is taken only by a root process");
    }
    // As root the program itself is started with the one argument; a stand-in program here.
    captured.clear();
    const QString record = dir.filePath(QStringLiteral("args"));
    // Records the arguments without the script's own path, so the file must hold exactly one line.
    const QString program =
        writeScript(dir, QStringLiteral("tavlo"),
                    QStringLiteral("printf '%s\\n' \"$@\" > '%1'; exit 0").arg(record));
    pre.status = QStringLiteral("needs_configuration");
    pre.changeNeeded = true;
    handleStartupInspection(&context, program, pre);
    // The helper runs asynchronously, so its line appears only while the event loop is turning.
    QTRY_COMPARE_WITH_TIMEOUT(startupLines().size(), 1, 5000);
    // The adapter count of 2 comes from the earlier inspection; exit 0 tells nothing about counts,
    // so the other two are null.
    QCOMPARE(startupLines()[0],
             QStringLiteral("[Network][DNS]: {\"changed\":null,\"detail\":\"\",\"event\":"
                            "\"startup_system_dns\",\"helperExit\":0,\"inspected\":null,"
                            "\"outcome\":\"configured\",\"preInspected\":2}"));
    QFile file(record);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("--configure-system-dns\n"));
  }

  // Two calls must leave no child on the context and no DNS line of any kind, even after 50 ms of
  // event processing for queued work. The check reads the whole captured list, not just the
  // startup lines.
  void startupFlowIsOffInThisBuild() {
    QObject context;
    configureOnStartup(&context);
    configureOnStartup(&context);
    QVERIFY(context.children().isEmpty());
    QTest::qWait(50);
    QVERIFY(captured.isEmpty());
  }
};

QTEST_GUILESS_MAIN(TestSystemDnsStartup)
#include "tst_systemDnsStartup.moc"
