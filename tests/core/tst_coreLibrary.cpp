/*
 * Checks the built and installed binaries with the system's own tools, reading symbols with nm,
 * dynamic entries with readelf and the loader's actual choice with ldd. The build-tree checks come
 * from finished files, while the install checks run cmake into a temporary folder and examine the
 * result. Cases that need the program are skipped when it was not built. Text matching ties it
 * together, so the tools' output format matters.
 */
#include <unistd.h>

#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "platform/installationTrust.h"
#include "testEnvironment.h"

// The files the loader and the program rely on: exports, sonames and the program's run path.
class CoreLibraryTest : public QObject {
  Q_OBJECT

  static QString run(const QString& program, const QStringList& arguments) {
    // A tool that is missing, takes over 30 seconds or exits with an error gives an empty string,
    // so the callers' searches for expected text fail instead of reading partial output.
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(30000) || process.exitCode() != 0) return {};
    return QString::fromLocal8Bit(process.readAllStandardOutput());
  }

  static QStringList definedExports(const QString& path) {
    QStringList names;
    const QString text =
        run(QStringLiteral("nm"), {QStringLiteral("-D"), QStringLiteral("--defined-only"), path});
    for (const QString& line : text.split(u'\n', Qt::SkipEmptyParts)) {
      const QStringList parts = line.split(u' ', Qt::SkipEmptyParts);
      // A defined symbol prints as address, type and name, so "0000000000001139 T start" yields
      // "start". Capital T is a global code symbol; data and weak symbols are not counted.
      if (parts.size() == 3 && parts[1] == QStringLiteral("T")) names.append(parts[2]);
    }
    // The sorted order is what the expected lists are compared against, so those must be written
    // alphabetically as well.
    names.sort();
    return names;
  }

 private slots:
  void exportsAndSoname_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("exports");
    const QString main = TestEnvironment::buildDir() + QStringLiteral("/src/main/");
    const QString variants =
        TestEnvironment::buildDir() + QStringLiteral("/standins/core/variants/");
    QTest::newRow("full core") << main + "singbox.so"
                               << QStringList{"singbox_free_string", "singbox_start_config",
                                              "singbox_status", "start", "stop"};
    // Each variant lacks exactly one of the five exports and keeps the other four.
    QTest::newRow("without start config")
        << variants + "singbox_no_start_config.so"
        << QStringList{"singbox_free_string", "singbox_status", "start", "stop"};
    QTest::newRow("without status")
        << variants + "singbox_no_status.so"
        << QStringList{"singbox_free_string", "singbox_start_config", "start", "stop"};
    QTest::newRow("without free string")
        << variants + "singbox_no_free_string.so"
        << QStringList{"singbox_start_config", "singbox_status", "start", "stop"};
  }

  // Exactly the C exports, nothing of the implementation leaks into the dynamic symbol table.
  void exportsAndSoname() {
    QFETCH(QString, file);
    QFETCH(QStringList, exports);
    QVERIFY2(QFileInfo::exists(file), qPrintable(file));
    QCOMPARE(definedExports(file), exports);
    const QString dynamic = run(QStringLiteral("readelf"), {QStringLiteral("-d"), file});
    // The linker copies a library's soname into the programs linked against it, and the loader
    // searches for that name, so it has to equal the file name.
    QVERIFY(
        dynamic.contains(QStringLiteral("Library soname: [%1]").arg(QFileInfo(file).fileName())));
  }

  // The program asks for singbox.so and the loader finds it beside it in the build tree.
  void programResolvesCoreFromBuildTree() {
    const QString program = TestEnvironment::buildDir() + QStringLiteral("/src/main/tavlo");
    if (!QFileInfo::exists(program)) QSKIP("the program is not built in this build folder");
    const QString dynamic = run(QStringLiteral("readelf"), {QStringLiteral("-d"), program});
    QVERIFY(dynamic.contains(QStringLiteral("Shared library: [singbox.so]")));
    // The loader replaces $ORIGIN with the folder of the program, which lets the build tree be
    // moved.
    QVERIFY(dynamic.contains(QStringLiteral("$ORIGIN")));
    const QString ldd = run(QStringLiteral("ldd"), {program});
    // The capture stops at the first space, before the load address. An unresolved library prints
    // "not found" and captures "not", so it is the path comparison that catches it.
    const QRegularExpression line(QStringLiteral("singbox\\.so => (\\S+)"));
    const QRegularExpressionMatch match = line.match(ldd);
    QVERIFY2(match.hasMatch(), qPrintable(ldd));
    // Canonical paths remove symlinks and dot segments, which could make one file look like two.
    QCOMPARE(QFileInfo(match.captured(1)).canonicalFilePath(),
             QFileInfo(TestEnvironment::buildDir() + QStringLiteral("/src/main/singbox.so"))
                 .canonicalFilePath());
  }

  // Installed, the program runs with file capabilities, where the loader ignores $ORIGIN: it must
  // find the core through an absolute run path.
  void installedLayoutUsesAbsoluteRunPath() {
    const QString build = TestEnvironment::buildDir();
    if (!QFileInfo::exists(build + QStringLiteral("/src/main/tavlo")))
      QSKIP("the program is not built in this build folder");
    QTemporaryDir stage;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // DESTDIR is put in front of the configured prefix when files are copied, without becoming
    // part of the prefix itself.
    env.insert(QStringLiteral("DESTDIR"), stage.path());
    // The program and the core are installed by separate scripts, and both are needed for the
    // layout checked below.
    for (const QString& folder : {QStringLiteral("/src/main"), QStringLiteral("/standins/core")}) {
      QProcess install;
      install.setProcessEnvironment(env);
      install.start(
          QStringLiteral("cmake"),
          {QStringLiteral("-P"), build + folder + QStringLiteral("/cmake_install.cmake")});
      QVERIFY(install.waitForFinished(60000));
      QVERIFY2(install.exitCode() == 0, install.readAllStandardError().constData());
    }
    QDirIterator programs(stage.path(), {QStringLiteral("tavlo")}, QDir::Files,
                          QDirIterator::Subdirectories);
    QVERIFY(programs.hasNext());
    const QString program = programs.next();
    // Removing the stage path leaves the path as it would be on a real system:
    // "/usr/local/bin/tavlo" has the sections "", usr, local, bin and tavlo, and ending at the
    // third from last gives "/usr/local".
    const QString prefix = program.mid(stage.path().size()).section(u'/', 0, -3);  // drop bin/tavlo
    const QString libraryFolder = prefix + QStringLiteral("/lib/tavlo");
    QVERIFY(QFileInfo::exists(stage.path() + libraryFolder + QStringLiteral("/singbox.so")));
    const QString dynamic = run(QStringLiteral("readelf"), {QStringLiteral("-d"), program});
    // The run path must name the final folder, with no trace of the stage, although the library is
    // found under the stage here.
    QVERIFY2(dynamic.contains(QStringLiteral("Library runpath: [%1]").arg(libraryFolder)),
             qPrintable(dynamic));
    QVERIFY(!dynamic.contains(QStringLiteral("$ORIGIN")));
  }

  // "cmake --install --prefix DIR" chooses the prefix after the build: the installed program's
  // run path names that prefix's lib/tavlo, the loader finds the core there, and the grant's
  // check accepts the layout. A prefix that cannot be a run path stops the install.
  void installUnderChosenPrefix_data() {
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("installs");
    // A string edited in place inside a binary cannot outgrow its old space, so a long prefix is
    // the demanding case for a run path set at install time.
    QTest::newRow("longer than the configured one")
        << "/opt/a/prefix/much/longer/than/the/one/configured" << true;
    // Colons separate run path entries, so this folder would be read as two.
    QTest::newRow("holds a colon") << "/opt/a:b" << false;
  }
  void installUnderChosenPrefix() {
    QFETCH(QString, folder);
    QFETCH(bool, installs);
    const QString build = TestEnvironment::buildDir();
    if (!QFileInfo::exists(build + QStringLiteral("/src/main/tavlo")))
      QSKIP("the program is not built in this build folder");
    QTemporaryDir stage;
    // Here the stage is part of the prefix, unlike with DESTDIR, so the run path points at files
    // that really exist and ldd can resolve them.
    const QString prefix = stage.path() + folder;
    QProcess install;
    // Merging both streams lets the message check below find the text whichever stream carried it.
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start(QStringLiteral("cmake"),
                  {QStringLiteral("--install"), build, QStringLiteral("--prefix"), prefix});
    QVERIFY(install.waitForFinished(120000));
    const QByteArray output = install.readAll();
    QCOMPARE(install.exitCode() == 0, installs);
    if (!installs) {
      // A non-zero exit alone could have another cause; the message shows that the prefix was what
      // stopped the install.
      QVERIFY2(output.contains("install under another prefix"), output.constData());
      return;
    }
    const QString program = prefix + QStringLiteral("/bin/tavlo");
    const QString libraryFolder = prefix + QStringLiteral("/lib/tavlo");
    const QString dynamic = run(QStringLiteral("readelf"), {QStringLiteral("-d"), program});
    QVERIFY2(dynamic.contains(QStringLiteral("Library runpath: [%1]").arg(libraryFolder)),
             qPrintable(dynamic));
    const QString ldd = run(QStringLiteral("ldd"), {program});
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("singbox\\.so => (\\S+)")).match(ldd);
    QVERIFY2(match.hasMatch(), qPrintable(ldd));
    // The path is compared as printed, so a copy of the library found in another folder fails the
    // test.
    QCOMPARE(match.captured(1), libraryFolder + QStringLiteral("/singbox.so"));
    // The folders above the stage are not this test's; everything from it down is ours.
    QCOMPARE(InstallationTrust::refusalReason(program, {::geteuid(), stage.path()}), QString());
  }
};

QTEST_GUILESS_MAIN(CoreLibraryTest)
#include "tst_coreLibrary.moc"
