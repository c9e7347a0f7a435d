// Elevation through fake pkexec/sudo/setcap/askpass scripts in a temporary folder (the only
// folder searched) for a program installed in a temporary tree, the check of that installation,
// and the restart hand-off with a helper program that plays the new instance.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <memory>

#include "installationTree.h"
#include "logCapture.h"
#include "platform/privilege_linux.h"
#include "utils/localSocketPath.h"

namespace {

// Compared literally: expand() puts this text in place of $CAP in the expected calls, so it must
// equal the argument the privilege code hands to setcap.
constexpr char kCapability[] = "cap_net_admin,cap_net_bind_service=+ep";
// The tests search the fakes' records and the captured logs for this exact text, so it must not
// occur there for another reason.
constexpr char kPassword[] = "s3cr3t-XYZ";

// Arguments the test process is started with, as a previously restarted instance would have.
char arg0[] = "tst_privilege";
// Given twice, here and in arg5, to show that a restart passes the option on once and after the
// arguments it keeps.
char arg1[] = "--tun-enabled";
char arg2[] = "--keep-me";
// Stands for the endpoint of an earlier hand-off; a restart must drop it and add one of its own.
char arg3[] = "--elevation-handoff=/tmp/old-handoff-1";
char arg4[] = "--other=1";
char arg5[] = "--tun-enabled";
// At global scope because QCoreApplication refers to argc and argv for its whole life and does not
// copy them.
char* appArgv[] = {arg0, arg1, arg2, arg3, arg4, arg5, nullptr};
// Counts the program name and its five arguments, not the closing null pointer.
int appArgc = 6;

}  // namespace

// Each test puts fake tools into a fresh folder, calls Privilege and then reads back what the run
// left: the fakes' call, environment and input files, the log messages since init(), and the JSON
// record of the started helper. Privilege keeps its test settings between tests, so init() sets
// them anew for each data row. Data functions run before init(), which is why their rows hold
// placeholders such as $D instead of paths.
class PrivilegeTest : public QObject {
  Q_OBJECT

 private:
  // Holds the fakes and their records, the hand-off sockets and the helper's record; each init()
  // replaces it, which also deletes the folder before it.
  std::unique_ptr<QTemporaryDir> dir;
  // The installation lies in a temporary folder of its own, apart from the fakes, so judging its
  // folders does not involve theirs.
  std::unique_ptr<InstallationTree> tree;
  // Number of captured messages when init() ended; the capture also holds those of earlier tests,
  // which privilegeLogs() skips by this count.
  qsizetype logMark = 0;

  QString path(const QString& name) const { return dir->filePath(name); }

  // A fake tool. Each call appends "<arguments>|SUDO_ASKPASS=<value or unset>" to "<name>.calls"
  // and writes its environment to "<name>.env"; "-kS" calls also store standard input in
  // "<name>.stdin". The exit code depends on the first argument: `codes` maps "A" (-A), "S" (-kS)
  // and "T" (anything else) to a code, 0 when absent. `body` replaces the exit for "-kS".
  void writeTool(const QString& name, const QMap<QString, int>& codes = {},
                 const QByteArray& passwordBody = {}) {
    // The script finds its folder from $0, so the caller's working folder does not matter.
    // "${SUDO_ASKPASS-unset}" prints "unset" only for a missing variable, not for an empty one.
    // Call lines are appended, while the environment file is overwritten and shows the last call
    // only. The command given as arguments is never run: "pkexec <dir>/setcap ..." has a path as
    // its first argument, takes the last case and exits with the code for "T". With -kS, cat reads
    // to the end of the input, so the caller has to close it.
    QByteArray script =
        "#!/bin/sh\n"
        "d=\"$(dirname \"$0\")\"; n=\"$(basename \"$0\")\"\n"
        "printf '%s\\n' \"$*|SUDO_ASKPASS=${SUDO_ASKPASS-unset}\" >> \"$d/$n.calls\"\n"
        "env > \"$d/$n.env\"\n"
        "case \"$1\" in\n"
        "  -A) echo \"$n says A\" >&2; exit " +
        QByteArray::number(codes.value("A")) +
        " ;;\n"
        "  -kS) cat > \"$d/$n.stdin\"\n" +
        (passwordBody.isEmpty()
             ? "    echo \"$n says S\" >&2; exit " + QByteArray::number(codes.value("S")) + "\n"
             : passwordBody + "\n") +
        "  ;;\n"
        "  *) echo \"$n says T\" >&2; exit " +
        QByteArray::number(codes.value("T")) +
        " ;;\n"
        "esac\n";
    QFile file(path(name));
    // A failed check leaves only this helper; the calling test is marked as failed but runs on.
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(script);
    // Closed before it can be started, so the whole script is on disk and the file is no longer
    // open for writing.
    file.close();
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  }

  // "name" or "name:A=1,T=126".
  void writeTools(const QStringList& specs) {
    for (const QString& spec : specs) {
      const QStringList parts = spec.split(u':');
      QMap<QString, int> codes;
      // "sudo:A=1,T=126" gives the codes A to 1 and T to 126; a plain "sudo" leaves the map empty,
      // so each kind of call exits with 0.
      if (parts.size() > 1) {
        for (const QString& pair : parts.at(1).split(u',')) {
          codes.insert(pair.section(u'=', 0, 0), pair.section(u'=', 1).toInt());
        }
      }
      writeTool(parts.at(0), codes);
    }
  }

  QStringList lines(const QString& file) const {
    QFile f(path(file));
    // A missing file means the tool was never run, and calls() relies on getting an empty list for
    // it.
    if (!f.open(QIODevice::ReadOnly)) {
      return {};
    }
    return QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
  }

  QByteArray contents(const QString& file) const {
    QFile f(path(file));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }

  // Every tool call of this test, "<tool>: <record>", in the order pkexec, sudo.
  QStringList calls() const {
    QStringList out;
    // Grouped by tool, not by time. The fake setcap and askpass programs are left out, since the
    // fake pkexec and sudo do not start them.
    for (const QString& tool : {QStringLiteral("pkexec"), QStringLiteral("sudo")}) {
      for (const QString& line : lines(tool + QStringLiteral(".calls"))) {
        out << tool + QStringLiteral(": ") + line;
      }
    }
    return out;
  }

  // The "[Privilege]" messages written since init(), without the record's call-site header.
  QStringList privilegeLogs() {
    QStringList out;
    // Reading flushes first, so messages still on their way to the capture are counted too.
    for (const QString& message : LogCapture::flushAndReadAll().mid(logMark)) {
      const qsizetype at = message.indexOf(QStringLiteral("]: [Privilege] "));
      if (at >= 0) {
        // Skips the three characters "]: " that end the header, so the text starts at "[Privilege]
        // ".
        out << message.mid(at + 3);
      }
    }
    return out;
  }

  // The "[Privilege]" lines of this test, each starting with the expected text, in order.
  void expectLogs(const QStringList& expected) {
    const QStringList logs = privilegeLogs();
    // Compared first because a mismatch returns from here, which keeps the index below inside both
    // lists.
    QCOMPARE(logs.size(), expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i) {
      // Only the start is compared, so a record may go on after the expected text.
      QVERIFY2(logs.at(i).startsWith(expected.at(i)), qPrintable(logs.at(i)));
    }
  }

  QString expand(QString text) const {
    // Turns a row's placeholders into this test's paths, for example "$D/setcap $CAP $T" into the
    // fake setcap, the capability text and the installed program. It needs dir and tree, so it can
    // be called only after init().
    return text.replace(QStringLiteral("$D"), dir->path())
        .replace(QStringLiteral("$CAP"), QString::fromLatin1(kCapability))
        .replace(QStringLiteral("$T"), tree->program);
  }

  // The helper writes its record after it read the answer, so it may still be on its way.
  QJsonObject helperRecord() const {
    const QString file = path(QStringLiteral("handoff.json"));
    // The result of the wait is not checked: after 5 s without a file the object is empty, and the
    // caller's comparisons fail on its default values. Waiting for the name alone is enough,
    // because the helpers write through QSaveFile.
    QTest::qWaitFor([&file] { return QFile::exists(file); }, 5000);
    return QJsonDocument::fromJson(contents(QStringLiteral("handoff.json"))).object();
  }

  // The endpoint's name is this one with "-handoff-" and an identifier added, so hand-off sockets
  // appear in the test's folder, where handoffSockets() looks for them.
  QString instanceServer() const { return path(QStringLiteral("inst")); }

  QStringList handoffSockets() const {
    // QDir lists sockets only with the System filter; without it the list would be empty and the
    // checks for leftovers would prove nothing.
    return QDir(dir->path()).entryList({QStringLiteral("inst-handoff-*")}, QDir::System);
  }

 private slots:
  void initTestCase() {
    QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
    QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
    // Fixes the answer for the whole run, so the outcome does not depend on the capabilities the
    // test process really has.
    Privilege::setNetAdminCapabilityForTesting(false);
  }

  void init() {
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    // The tree works on copies, so a test may remove, replace or re-own files without touching
    // what the build made.
    tree = std::make_unique<InstallationTree>(QStringLiteral(TAVLO_INSTALLED_PROGRAM),
                                              QStringLiteral(TAVLO_CORE_STANDIN),
                                              QStringLiteral(TAVLO_CORE_DEPENDENCY));
    // The tree's constructor does not report a failed copy or mode change; this check stops the
    // test when the program is not in place.
    QVERIFY(QFileInfo(tree->program).isExecutable());
    // Has to follow the making of the tree, since it passes on this tree's root and program path.
    tree->trust();
    // Only the fakes are ever found, so no test can reach the machine's real tools.
    Privilege::setSearchPathForTesting(QStringList{dir->path()});
    Privilege::setSystemToolFoldersForTesting(QStringList{});
    // Clears the session a hand-off test may have set; with no source the new instance gets
    // "accepted" and no session line.
    Privilege::setHandoffPayloadSource({});
    Privilege::setRestartProgramForTesting(QStringLiteral(TAVLO_RESTART_HELPER));
    // Undoes the short limits of passwordRunTimesOutAndKillsSudo and restartFailures, which would
    // otherwise hold for the tests after them.
    Privilege::setTimeoutsForTesting(0, 0);
    QCoreApplication::instance()->setProperty("singleInstanceServerName", instanceServer());
    // A successful restart leaves this property true, and a pending hand-off makes the next
    // restart fail, so it is cleared for each test.
    QCoreApplication::instance()->setProperty("elevationHandoffPending", false);
    // The started helper inherits this process's environment and learns from it where to write its
    // record.
    qputenv("TAVLO_TEST_HANDOFF_RECORD", path(QStringLiteral("handoff.json")).toLocal8Bit());
    qunsetenv("TAVLO_TEST_HANDOFF_DELAY_MS");
    // Taken last, so messages caused by the set-up above do not count as the test's own.
    logMark = LogCapture::flushAndReadAll().size();
  }

  void cleanup() {
    Privilege::setSearchPathForTesting(QStringList{});
    // Drops the trusted tree and the program file, so no setting goes on naming the tree that the
    // next init() deletes.
    InstallationTree::forget();
  }

  void canElevateNeedsPkexecOrSudo_data() {
    QTest::addColumn<QStringList>("tools");
    QTest::addColumn<bool>("expected");
    QTest::newRow("nothing") << QStringList{} << false;
    // An askpass program only asks for a password; without sudo there is nothing to hand it to.
    QTest::newRow("askpass only") << QStringList{"ssh-askpass", "setcap"} << false;
    QTest::newRow("pkexec only") << QStringList{"pkexec"} << true;
    QTest::newRow("sudo without pkexec or askpass") << QStringList{"sudo"} << true;
  }
  void canElevateNeedsPkexecOrSudo() {
    QFETCH(QStringList, tools);
    QFETCH(bool, expected);
    writeTools(tools);
    QCOMPARE(Privilege::canElevate(), expected);
  }

  void askpassFollowsCandidateOrder_data() {
    QTest::addColumn<QStringList>("tools");
    QTest::addColumn<QString>("expected");
    QTest::newRow("none") << QStringList{"sudo"} << QString();
    QTest::newRow("only the last") << QStringList{"ssh-askpass"} << "ssh-askpass";
    QTest::newRow("x11 before plain")
        << QStringList{"ssh-askpass", "x11-ssh-askpass"} << "x11-ssh-askpass";
    // Listed with the preferred one last, so the result cannot come from the order in which the
    // files were made.
    QTest::newRow("all five") << QStringList{"ssh-askpass", "x11-ssh-askpass",
                                             "lxqt-openssh-askpass", "ssh-askpass-gnome",
                                             "ksshaskpass"}
                              << "ksshaskpass";
  }
  void askpassFollowsCandidateOrder() {
    QFETCH(QStringList, tools);
    QFETCH(QString, expected);
    writeTools(tools);
    const QString found = Privilege::findAskpassHelper();
    // Not finding a helper must give a null string, not merely an empty one.
    QCOMPARE(found.isNull(), expected.isEmpty());
    if (!expected.isEmpty()) {
      QCOMPARE(found, path(expected));
    }
  }

  void setcapAttemptsFallBackInOrder_data() {
    QTest::addColumn<QStringList>("tools");
    QTest::addColumn<bool>("expected");
    QTest::addColumn<QStringList>("expectedCalls");
    QTest::addColumn<QStringList>("expectedLogs");
    const QString pkexecCall = "pkexec: $D/setcap $CAP $T|SUDO_ASKPASS=unset";
    const QString askpassCall = askpassCallPattern();
    const QString terminalCall = "sudo: $D/setcap $CAP $T|SUDO_ASKPASS=unset";

    QTest::newRow("pkexec grants")
        << QStringList{"setcap", "pkexec", "sudo", "ssh-askpass"} << true << QStringList{pkexecCall}
        << QStringList{"[Privilege] Using pkexec for elevation",
                       "[Privilege] Capabilities granted via pkexec"};
    // The code 126 comes from the fake's last case. The askpass run then exits with 0, as no code
    // is given for "A", so the terminal attempt is not reached.
    QTest::newRow("pkexec cancelled (126): sudo with askpass")
        << QStringList{"setcap", "pkexec:T=126", "sudo", "ssh-askpass"} << true
        << QStringList{pkexecCall, askpassCall}
        << QStringList{"[Privilege] Using pkexec for elevation",
                       "[Privilege] pkexec failed:pkexec says T",
                       "[Privilege] Using sudo with askpass:$D/ssh-askpass",
                       "[Privilege] Capabilities granted via sudo"};
    // Both calls go to the same fake: the first starts with -A and exits with 1, the second starts
    // with the path of setcap, has no code and exits with 0.
    QTest::newRow("askpass refused: terminal grants")
        << QStringList{"setcap", "sudo:A=1", "ssh-askpass"} << true
        << QStringList{askpassCall, terminalCall}
        << QStringList{"[Privilege] Using sudo with askpass:$D/ssh-askpass",
                       "[Privilege] sudo failed:sudo says A",
                       "[Privilege] Trying sudo without askpass (requires terminal)",
                       "[Privilege] Capabilities granted via sudo (terminal)"};
    // With no askpass program the -A attempt is left out altogether, so one failing call ends the
    // search.
    QTest::newRow("sudo without askpass: terminal only, fails")
        << QStringList{"setcap", "sudo:T=1"} << false << QStringList{terminalCall}
        << QStringList{"[Privilege] Trying sudo without askpass (requires terminal)",
                       "[Privilege] sudo (terminal) failed:sudo says T"};
    // The askpass program is there, but without sudo it offers no further attempt.
    QTest::newRow("pkexec fails, no sudo")
        << QStringList{"setcap", "pkexec:T=127", "ssh-askpass"} << false << QStringList{pkexecCall}
        << QStringList{"[Privilege] Using pkexec for elevation",
                       "[Privilege] pkexec failed:pkexec says T"};
    // setcap is looked for before any elevation, so nobody is asked for a password for a command
    // that cannot run.
    QTest::newRow("no setcap") << QStringList{"pkexec", "sudo", "ssh-askpass"} << false
                               << QStringList{}
                               << QStringList{
                                      "[Privilege] setcap not found. Install libcap2-bin package."};
  }
  void setcapAttemptsFallBackInOrder() {
    QFETCH(QStringList, tools);
    QFETCH(bool, expected);
    QFETCH(QStringList, expectedCalls);
    QFETCH(QStringList, expectedLogs);
    writeTools(tools);
    QCOMPARE(Privilege::runSetcapElevated(tree->program), expected);
    QStringList wantedCalls;
    for (const QString& call : expectedCalls) wantedCalls << expand(call);
    QCOMPARE(calls(), wantedCalls);
    QStringList wantedLogs;
    for (const QString& log : expectedLogs) wantedLogs << expand(log);
    expectLogs(wantedLogs);
    // Checked only when the askpass run came last, because each sudo call overwrites sudo.env. The
    // pattern is compared unexpanded, just as the row holds it.
    if (!expectedCalls.isEmpty() && expectedCalls.last() == askpassCallPattern()) {
      // The askpass run keeps the rest of the environment.
      QVERIFY(contents(QStringLiteral("sudo.env")).contains("\nHOME="));
    }
  }

  // The grant only for an installation nobody but root can change; otherwise no tool runs.
  void installationRefusals_data() {
    // A small command: a verb, a mode for some verbs, and last a path relative to the tree's root.
    // The reason is a part of the expected refusal; an empty one means the installation is
    // accepted.
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("reason");
    QTest::newRow("everything root's and 0755") << "" << "";
    QTest::newRow("program owned by the user") << "chown opt/tavlo/bin/tavlo" << "does not belong";
    QTest::newRow("library owned by the user") << "chown opt/tavlo/lib/singbox.so"
                                               << "does not belong";
    QTest::newRow("folder above the program writable by group")
        << "chmod 0775 opt/tavlo/bin" << "writable by other users";
    // The sticky bit keeps users from renaming each other's entries, but the check does not count
    // it as an excuse.
    QTest::newRow("folder above both writable by all (sticky)")
        << "chmod 01777 opt" << "writable by other users";
    QTest::newRow("library found through a writable run-path folder")
        << "chmod 0777 opt/tavlo/lib" << "writable by other users";
    QTest::newRow("library writable by group") << "chmod 0664 opt/tavlo/lib/singbox.so"
                                               << "writable by other users";
    // The program's run path names plugins before lib, so a library placed there would be loaded
    // instead of the one that was checked. The tree has no such folder until this row makes it.
    QTest::newRow("an earlier run-path folder where anyone could put the library")
        << "mkdir 0777 opt/tavlo/plugins" << "writable by other users";
    QTest::newRow("no library where the loader looks") << "remove opt/tavlo/lib/singbox.so"
                                                        << "is not where the loader looks";
    QTest::newRow("run path relative to the working folder") << "relative" << "working folder";
    // The core's own run path and what the loader finds through it count like the program's.
    QTest::newRow("the core's run path names a folder others can write")
        << "chmod 0777 opt/tavlo/coredeps" << "writable by other users";
    QTest::newRow("the core's dependency owned by the user")
        << "chown opt/tavlo/coredeps/libtst_privilegeCoreDependency.so" << "does not belong";
    QTest::newRow("the core's dependency missing")
        << "remove opt/tavlo/coredeps/libtst_privilegeCoreDependency.so"
        << "libtst_privilegeCoreDependency.so is not where the loader looks";
    // Links are followed by hand: the folder holding each link and target is judged.
    QTest::newRow("links through root's folders") << "relink 0755" << "";
    QTest::newRow("a link in a folder others can write (re-pointed after the grant)")
        << "relink 0777" << "home is writable by other users";
    // The capabilities belong to the file: a second name for it, anywhere, starts it too.
    QTest::newRow("the program with a second hard link") << "hardlink opt/second"
                                                         << "has 2 links";
  }
  void installationRefusals() {
    QFETCH(QString, change);
    QFETCH(QString, reason);
    writeTools({"setcap", "pkexec", "sudo", "ssh-askpass"});
    // Splitting an empty change gives one empty word, so first() is valid, no branch below applies
    // and the tree stays as it was.
    const QStringList words = change.split(u' ');
    const QString target = words.size() > 1 ? tree->path(qPrintable(words.last())) : QString();
    const QByteArray native = QFile::encodeName(target);
    if (words.first() == "chown") {
      // Only root can give a file away, so for an ordinary user these rows are skipped, not
      // failed.
      if (::geteuid() != 0 || ::chown(native.constData(), 65534, 65534) != 0) {
        QSKIP("giving a file another owner needs root");
      }
    } else if (words.first() == "chmod") {
      // The mode is read as octal: "0775" becomes 0775, not the decimal number 775.
      QVERIFY(InstallationTree::setMode(target, mode_t(words.at(1).toUInt(nullptr, 8))));
    } else if (words.first() == "mkdir") {
      QVERIFY(QDir().mkpath(target));
      // The umask limits the mode of a new folder, so the wanted one is set explicitly.
      QVERIFY(InstallationTree::setMode(target, mode_t(words.at(1).toUInt(nullptr, 8))));
    } else if (words.first() == "remove") {
      QVERIFY(QFile::remove(target));
    } else if (words.first() == "relink") {
      QVERIFY(tree->relinkInstallation(mode_t(words.at(1).toUInt(nullptr, 8))));
    } else if (words.first() == "hardlink") {
      QCOMPARE(::link(QFile::encodeName(tree->program).constData(), native.constData()), 0);
    } else if (words.first() == "relative") {
      // QFile::copy does not overwrite, so the old program has to go first.
      QVERIFY(QFile::remove(tree->program));
      QVERIFY(QFile::copy(QStringLiteral(TAVLO_RELATIVE_RUNPATH_PROGRAM), tree->program));
    }

    QCOMPARE(Privilege::installationRefusal(tree->program).contains(reason), true);
    // This comparison decides the rows without a reason, since any text contains the empty string.
    QCOMPARE(Privilege::installationRefusal(tree->program).isEmpty(), reason.isEmpty());
    // Both ways to a grant have to follow the same check: setcap through the tools, and the
    // password given to sudo.
    QCOMPARE(Privilege::runSetcapElevated(tree->program), reason.isEmpty());
    QCOMPARE(Privilege::requestElevationWithPassword(QStringLiteral("pw")), reason.isEmpty());
    if (reason.isEmpty()) {
      QCOMPARE(calls().size(), 2);  // pkexec, then sudo -kS
      return;
    }
    QCOMPARE(calls(), QStringList{});
    const QStringList logs = privilegeLogs();
    // One message for each of the two grant attempts; asking for the refusal alone logs nothing.
    QCOMPARE(logs.size(), 2);
    for (const QString& line : logs) {
      QVERIFY2(line.startsWith("[Privilege] Refusing to grant capabilities: ") &&
                   line.contains(reason),
               qPrintable(line));
    }
  }

  // The elevated run checks the file it runs by the name its /proc link gives (a link stands in
  // for /proc/self/exe here): the same check as the grant's, one link included.
  void runningProgramIsCheckedLikeTheGrant_data() {
    QTest::addColumn<bool>("secondLink");
    QTest::addColumn<QString>("reason");
    QTest::newRow("the installed file") << false << "";
    QTest::newRow("a second hard link to it") << true << "has 2 links";
  }
  void runningProgramIsCheckedLikeTheGrant() {
    QFETCH(bool, secondLink);
    QFETCH(QString, reason);
    // The link lies in the tree's root and is symbolic, so it adds no hard link to the program.
    const QString self = tree->path("self-exe");
    QVERIFY(QFile::link(tree->program, self));
    // The second name is never passed to the check; it shows only in the file's link count, which
    // rises to 2.
    if (secondLink)
      QCOMPARE(::link(QFile::encodeName(tree->program).constData(),
                      QFile::encodeName(tree->path("opt/second")).constData()),
               0);
    // The tree is passed in directly here, so this call does not rely on what trust() has set.
    const QString refusal = InstallationTrust::runningProgramRefusal(
        InstallationTrust::Tree{::geteuid(), tree->root.path()}, self);
    QVERIFY2(refusal.contains(reason), qPrintable(refusal));
    QCOMPARE(refusal.isEmpty(), reason.isEmpty());
    // A link that does not exist gives no name to judge, and that must count as a refusal.
    QVERIFY(InstallationTrust::runningProgramRefusal(
                InstallationTrust::Tree{::geteuid(), tree->root.path()}, tree->path("none"))
                .contains("cannot be named"));
  }

  void passwordGoesOnlyToSudoInputThenRestarts() {
    writeTools({"setcap", "pkexec", "ssh-askpass"});
    writeTool(QStringLiteral("sudo"));
    QVERIFY(Privilege::requestElevationWithPassword(QString::fromLatin1(kPassword)));

    // Though pkexec is there, a typed password goes to sudo alone. With -k sudo ignores a
    // remembered login, and with -S it reads the password from standard input.
    QCOMPARE(calls(), QStringList{expand("sudo: -kS $D/setcap $CAP $T|SUDO_ASKPASS=unset")});
    // The line break ends the password for sudo, which reads a line.
    QCOMPARE(contents(QStringLiteral("sudo.stdin")), QByteArray(kPassword) + "\n");
    // The environment and the arguments of a process can be seen from outside it, so the password
    // must be in neither.
    QVERIFY(!contents(QStringLiteral("sudo.env")).contains(kPassword));
    QVERIFY(!contents(QStringLiteral("sudo.calls")).contains(kPassword));

    const QJsonObject record = helperRecord();
    QCOMPARE(record.value("answer").toString(), QStringLiteral("accepted\n"));
    QCOMPARE(QCoreApplication::instance()->property("elevationHandoffPending").toBool(), true);
    expectLogs(
        {"[Privilege] Capabilities granted via sudo, restarting app",
         "[Privilege] Restarted with PID:" + QString::number(record.value("pid").toInteger())});
    QVERIFY(!LogCapture::anyRecordContains(QString::fromLatin1(kPassword)));
  }

  void wrongPasswordLogsExitCodeButNeverThePassword() {
    writeTool(QStringLiteral("setcap"));
    // A sudo that even echoes what it read: the password must still not reach the logs.
    writeTool(QStringLiteral("sudo"), {},
              "    echo 'Sorry, try again.' >&2; cat \"$d/$n.stdin\" >&2; exit 1");
    QVERIFY(!Privilege::requestElevationWithPassword(QString::fromLatin1(kPassword)));
    QCOMPARE(contents(QStringLiteral("sudo.stdin")), QByteArray(kPassword) + "\n");
    expectLogs({"[Privilege] sudo failed with exit code:1",
                "[Privilege] stderr:Sorry, try again.\n[redacted]"});
    QVERIFY(!LogCapture::anyRecordContains(QString::fromLatin1(kPassword)));
    // A failed grant must not lead to a restart: no helper has left a record, and no hand-off is
    // marked as pending.
    QVERIFY(!QFile::exists(path(QStringLiteral("handoff.json"))));
    QCOMPARE(QCoreApplication::instance()->property("elevationHandoffPending").toBool(), false);
  }

  void passwordRunTimesOutAndKillsSudo() {
    writeTool(QStringLiteral("setcap"));
    // exec puts sleep in the place of the shell under the same process id, so the noted id is that
    // of the process that has to be killed.
    writeTool(QStringLiteral("sudo"), {}, "    echo $$ > \"$d/sudo.pid\"; exec sleep 30");
    // Long enough for the stand-in to start and note its id on a busy machine; far below its 30 s.
    Privilege::setTimeoutsForTesting(3000, 0);
    QVERIFY(!Privilege::requestElevationWithPassword(QString::fromLatin1(kPassword)));
    expectLogs({"[Privilege] sudo process timed out"});
    const QByteArray pid = contents(QStringLiteral("sudo.pid")).trimmed();
    QVERIFY(!pid.isEmpty());
    // A process that ended but was not waited for still has its /proc entry, so a missing one
    // shows that sudo was killed and collected.
    QVERIFY(!QFile::exists(QStringLiteral("/proc/") + QString::fromLatin1(pid)));
  }

  void passwordPathRefusals_data() {
    QTest::addColumn<QStringList>("tools");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("expectedLog");
    // pkexec is on the path, yet it does not step in for a missing sudo here.
    QTest::newRow("no sudo") << QStringList{"setcap", "pkexec"} << QString::fromLatin1(kPassword)
                             << "[Privilege] sudo not found";
    QTest::newRow("no setcap") << QStringList{"sudo"} << QString::fromLatin1(kPassword)
                               << "[Privilege] setcap not found. Install libcap2-bin package.";
    QTest::newRow("line break would split into several attempts")
        << QStringList{"sudo", "setcap"} << "first\nsecond"
        << "[Privilege] Password contains a line break; sudo was not run";
  }
  void passwordPathRefusals() {
    QFETCH(QStringList, tools);
    QFETCH(QString, password);
    QFETCH(QString, expectedLog);
    writeTools(tools);
    QVERIFY(!Privilege::requestElevationWithPassword(password));
    // Each of these refusals comes before any tool is started.
    QCOMPARE(calls(), QStringList{});
    expectLogs({expectedLog});
  }

  // Debian's PATH for ordinary users has no sbin folder: setcap is looked up there after it.
  void setcapIsFoundInTheSystemFoldersAfterThePath_data() {
    QTest::addColumn<QStringList>("tools");
    QTest::addColumn<QString>("call");
    QTest::newRow("only in a system folder")
        << QStringList{"sudo", "sbin/setcap"} << "sudo: -kS $D/sbin/setcap $CAP $T|SUDO_ASKPASS=unset";
    QTest::newRow("on the PATH too, which comes first")
        << QStringList{"sudo", "sbin/setcap", "setcap"}
        << "sudo: -kS $D/setcap $CAP $T|SUDO_ASKPASS=unset";
  }
  void setcapIsFoundInTheSystemFoldersAfterThePath() {
    QFETCH(QStringList, tools);
    QFETCH(QString, call);
    // Made before writeTools(), because opening "sbin/setcap" for writing does not create its
    // folder.
    QVERIFY(QDir(dir->path()).mkdir(QStringLiteral("sbin")));
    writeTools(tools);
    // init() left this list empty, so only here does the search go beyond the path.
    Privilege::setSystemToolFoldersForTesting(QStringList{path(QStringLiteral("sbin"))});
    QVERIFY(Privilege::requestElevationWithPassword(QString::fromLatin1(kPassword)));
    QCOMPARE(calls(), QStringList{expand(call)});
  }

  void restartRewritesArgumentsAndHandsOver() {
    QVERIFY(Privilege::restartForCapabilities());
    const QJsonObject record = helperRecord();
    QCOMPARE(record.value("answer").toString(), QStringLiteral("accepted\n"));
    const QStringList arguments = record.value("arguments").toVariant().toStringList();
    // Six entries become four arguments: the program name, both --tun-enabled and the old endpoint
    // go, then one --tun-enabled and the new endpoint follow the two that were kept.
    QCOMPARE(arguments.size(), 4);
    QCOMPARE(arguments.mid(0, 3), (QStringList{"--keep-me", "--other=1", "--tun-enabled"}));
    // The endpoint is the instance's name with a UUID in its 8-4-4-4-12 form. The name is a path
    // and may hold characters with a meaning in a pattern, so it is escaped.
    const QRegularExpression endpoint(
        "^--elevation-handoff=" + QRegularExpression::escape(instanceServer()) +
        "-handoff-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
    QVERIFY2(endpoint.match(arguments.at(3)).hasMatch(), qPrintable(arguments.at(3)));

    const qint64 pid = record.value("pid").toInteger();
    QCOMPARE(Privilege::lastRestartPidForTesting(), pid);
    expectLogs({"[Privilege] Restarted with PID:" + QString::number(pid)});
    // Stays set until this process exits, so no second hand-off starts.
    QCOMPARE(QCoreApplication::instance()->property("elevationHandoffPending").toBool(), true);
    // The endpoint's socket file has to be gone by the time the call returns.
    QVERIFY(handoffSockets().isEmpty());
  }

  // The session goes with the acknowledgement, byte for byte, to the instance started here.
  void restartSatisfiesTheProgramsReceivingSide_data() {
    QTest::addColumn<QByteArray>("session");
    QTest::addColumn<bool>("deep");
    // The line breaks and the byte 0xff would not survive as plain text in a protocol made of
    // lines, so this row shows that the session travels encoded.
    QTest::newRow("signed in") << QByteArray("{\"token\":\"a\nb\"}\n\xff\x00end", 20) << false;
    // An empty session must still be accepted and must arrive empty.
    QTest::newRow("signed out") << QByteArray() << false;
    // An instance folder deep in the user's home: the endpoint is longer than a socket address.
    QTest::newRow("endpoint longer than a socket address") << QByteArray("s") << true;
  }
  void restartSatisfiesTheProgramsReceivingSide() {
    QFETCH(QByteArray, session);
    QFETCH(bool, deep);
    if (deep) {
      // The folder's 100 characters, "/inst-handoff-" with 14 and the UUID with 36 make 150 even
      // before the temporary folder's own path, while a Linux socket address holds 108 bytes.
      const QString folder = path(QString(100, u'f'));
      QVERIFY(QDir().mkdir(folder));
      QCoreApplication::instance()->setProperty("singleInstanceServerName",
                                                folder + QStringLiteral("/inst"));
    }
    // Captured by value, so the function stays valid in Privilege after this test has returned.
    Privilege::setHandoffPayloadSource([session] { return session; });
    Privilege::setRestartProgramForTesting(QStringLiteral(TAVLO_HANDOFF_RECEIVER));
    QVERIFY(Privilege::restartForCapabilities());
    const QJsonObject record = helperRecord();
    QCOMPARE(record.value("accepted").toBool(), true);
    // The process that took the session must be the one started here, not just some process that
    // knew the endpoint.
    QCOMPARE(record.value("pid").toInteger(), Privilege::lastRestartPidForTesting());
    QCOMPARE(QByteArray::fromBase64(record.value("session").toString().toLatin1()), session);
    if (deep) {
      // Bound through the folder's descriptor, the endpoint is still removed when it closes.
      QCOMPARE(QDir(path(QString(100, u'f')))
                   .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot),
               QStringList());
    }
  }

  void restartWithoutEndpoint_data() {
    QTest::addColumn<QString>("serverName");
    QTest::addColumn<bool>("pendingBefore");
    QTest::newRow("no instance server name") << QString() << false;
    // The real name contains the test's folder, which does not exist yet when the rows are made,
    // so the test swaps it in.
    QTest::newRow("hand-off already pending") << instanceServerPlaceholder() << true;
    // The folder does not exist, so no socket can be bound in it.
    QTest::newRow("listen fails") << "/nonexistent-tavlo-dir/inst" << false;
  }
  void restartWithoutEndpoint() {
    QFETCH(QString, serverName);
    QFETCH(bool, pendingBefore);
    QCoreApplication::instance()->setProperty(
        "singleInstanceServerName",
        serverName == instanceServerPlaceholder() ? instanceServer() : serverName);
    QCoreApplication::instance()->setProperty("elevationHandoffPending", pendingBefore);
    QVERIFY(!Privilege::restartForCapabilities());
    expectLogs({"[Privilege] Could not prepare the elevated instance handoff"});
    // The failure must leave the property as it was: still true when another hand-off had set it,
    // and false when this attempt was the first.
    QCOMPARE(QCoreApplication::instance()->property("elevationHandoffPending").toBool(),
             pendingBefore);
    QVERIFY(handoffSockets().isEmpty());
  }

  void restartFailures_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("expectedLog");
    // No file has this name in the test's folder, so the start itself fails.
    QTest::newRow("program does not start")
        << "missing-program"
        << "[Privilege] Failed to restart after granting capabilities";
    // This fake starts and exits with 0 but knows nothing of the endpoint, so only the wait for
    // the new instance can notice.
    QTest::newRow("new instance never connects")
        << "silent"
        << "[Privilege] Elevated instance did not acknowledge the handoff";
  }
  void restartFailures() {
    QFETCH(QString, program);
    QFETCH(QString, expectedLog);
    writeTool(QStringLiteral("silent"));
    Privilege::setRestartProgramForTesting(path(program));
    // The second limit bounds the wait for the acknowledgement: 300 ms is enough, as the silent
    // program never connects.
    Privilege::setTimeoutsForTesting(0, 300);
    QVERIFY(!Privilege::restartForCapabilities());
    expectLogs({expectedLog});
    // Cleared after a failure, so that a later attempt is not turned away as already pending.
    QCOMPARE(QCoreApplication::instance()->property("elevationHandoffPending").toBool(), false);
    QVERIFY(handoffSockets().isEmpty());
  }

  void restartIgnoresAnotherProcessOnTheEndpoint() {
    Privilege::setHandoffPayloadSource([] { return QByteArray("the session"); });
    // Holds the real helper back for 500 ms, so the intruder, due after 50 ms, is the first to
    // connect.
    qputenv("TAVLO_TEST_HANDOFF_DELAY_MS", "500");
    std::unique_ptr<QLocalSocket> intruder;
    // Fires while restartForCapabilities() is waiting, which works only because that wait lets
    // events be handled. The checks inside return from this function alone, not from the test.
    QTimer::singleShot(50, this, [&] {
      const QStringList sockets = handoffSockets();
      QCOMPARE(sockets.size(), 1);
      intruder = std::make_unique<QLocalSocket>();
      QVERIFY(
          LocalSocketPath::connect(*intruder, path(sockets.first()), QIODevice::ReadWrite, 1000));
    });
    QVERIFY(Privilege::restartForCapabilities());
    // Shows that the timer really fired during the restart; otherwise the checks below would have
    // no connection to look at.
    QVERIFY(intruder);
    // Dropped without an answer; the started instance still got its acknowledgement.
    QTRY_COMPARE_WITH_TIMEOUT(intruder->state(), QLocalSocket::UnconnectedState, 2000);
    QCOMPARE(intruder->readAll(), QByteArray());
    // The answer has two lines: the acknowledgement, then "session " with the payload in base64.
    // The intruder got neither.
    QCOMPARE(helperRecord().value("answer").toString(),
             QStringLiteral("accepted\nsession ") + QByteArray("the session").toBase64() + u'\n');
    // The second message is counted but not compared.
    const QStringList logs = privilegeLogs();
    QCOMPARE(logs.size(), 2);
    QCOMPARE(logs.at(0),
             QStringLiteral("[Privilege] Ignored a handoff connection from another process"));
  }

 private:
  // sudo -A takes the password from the program named in SUDO_ASKPASS, so the expected record
  // needs that variable set to the askpass helper that was found.
  static QString askpassCallPattern() {
    return QStringLiteral("sudo: -A $D/setcap $CAP $T|SUDO_ASKPASS=$D/ssh-askpass");
  }
  // Any text that is not a real server name would do; it is only compared with itself in
  // restartWithoutEndpoint().
  static QString instanceServerPlaceholder() { return QStringLiteral("<instance>"); }
};

int main(int argc, char** argv) {
  // The application gets the fixed arguments, which a restart rewrites, while QTest gets the real
  // ones, so choosing single tests on the command line still works.
  QCoreApplication app(appArgc, appArgv);
  PrivilegeTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_privilege.moc"
