/*
 * Drives a QR code handler through setting a text, reading its image and saving it as PNG, and
 * checks both the results and the signals. Text goes in through setText; the image comes back as a
 * data URL, which is decoded to pixels and compared with the symbol the qrcodegen library builds
 * for the same text. Saving goes through a callback that stands in for the file dialog: it gets a
 * suggested path and returns the chosen one, or an empty string for a cancel. Files are written
 * only under temporary folders.
 */
#include <QtTest>
#include <qrcodegen/qrcodegen.hpp>

#include "dariro/qrCodeHandler.h"

namespace {

const QString kPrefix = QStringLiteral("data:image/png;base64,");

// Returns a null image when the prefix is missing or the data does not decode. A null image has
// size 0x0, so the caller's size check fails before a pixel is read.
QImage imageFromDataUrl(const QString& url) {
  if (!url.startsWith(kPrefix)) return {};
  return QImage::fromData(QByteArray::fromBase64(url.mid(kPrefix.size()).toLatin1()), "PNG");
}

}  // namespace

// Every test builds its own handler, so no text or image carries over. Where a spy is made after
// the first setText, it counts only the signals of the later calls.
class TestQrCodeHandler : public QObject {
  Q_OBJECT

 private slots:
  void version1ImageAndDecoding() {
    QrCodeHandler qrCode;
    QSignalSpy text(&qrCode, &QrCodeHandler::textChanged);
    QSignalSpy image(&qrCode, &QrCodeHandler::imageChanged);
    // The surrounding spaces must be trimmed off, and one call must emit each signal once.
    qrCode.setText(QStringLiteral(" tavlo.test "));
    QCOMPARE(qrCode.text(), QStringLiteral("tavlo.test"));
    QCOMPARE(text.size(), 1);
    QCOMPARE(image.size(), 1);

    const QImage png = imageFromDataUrl(qrCode.imageDataUrl());
    // A version 1 symbol has 21 modules a side; at 12 pixels each, with a quiet zone of 4 modules
    // around it, that is (21 + 2 * 4) * 12 = 348.
    QCOMPARE(png.size(), QSize(348, 348));
    const QRgb white = qRgb(255, 255, 255);
    const QRgb black = qRgb(0, 0, 0);
    // The margin is 48 pixels wide: 0 and 47 are its first and last lines on the near side, 300
    // (48 + 252) and 347 on the far side.
    for (int i = 0; i < 348; ++i) {
      for (int edge : {0, 47, 300, 347}) {
        QCOMPARE(png.pixel(i, edge), white);
        QCOMPARE(png.pixel(edge, i), white);
      }
    }
    // The top-left finder pattern: a 7-module dark ring from pixel 48 to 131.
    QCOMPARE(png.pixel(48, 48), black);
    QCOMPARE(png.pixel(131, 131), black);
    QCOMPARE(png.pixel(131, 48), black);
    // 48 + 7 * 12 = 132 is the first pixel past the ring, in the light separator.
    QCOMPARE(png.pixel(132, 48), white);
    QCOMPARE(png.pixel(60, 60), white);  // the light ring inside
    QCOMPARE(png.pixel(72, 72), black);  // the 3x3 core

    // Each module is a 12-pixel square matching the library's own symbol.
    const qrcodegen::QrCode code =
        qrcodegen::QrCode::encodeText("tavlo.test", qrcodegen::QrCode::Ecc::MEDIUM);
    QCOMPARE(code.getSize(), 21);
    for (int y = 0; y < 21; ++y) {
      for (int x = 0; x < 21; ++x) {
        const QRgb expected = code.getModule(x, y) ? black : white;
        // Two opposite corners of each module are sampled: module 0 covers pixels 48 to 59, module
        // 1 covers 60 to 71. A wrong scale or offset shows up at one of them.
        QCOMPARE(png.pixel(48 + 12 * x, 48 + 12 * y), expected);
        QCOMPARE(png.pixel(59 + 12 * x, 59 + 12 * y), expected);
      }
    }

    // An independent decoder reads the image back. Without it the test is reported as skipped, but
    // the pixel checks above have already run.
    const QString zbar = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
    if (zbar.isEmpty()) QSKIP("zbarimg (zbar-tools) is not installed");
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("code.png"));
    QVERIFY(png.save(file));
    QProcess decoder;
    decoder.start(zbar, {QStringLiteral("--raw"), QStringLiteral("-q"), file});
    QVERIFY(decoder.waitForFinished(10000));
    QCOMPARE(decoder.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(decoder.readAllStandardOutput()).trimmed(),
             QStringLiteral("tavlo.test"));
  }

  void sameTextEmitsNothing() {
    QrCodeHandler qrCode;
    qrCode.setText(QStringLiteral("  tavlo.test"));
    QSignalSpy text(&qrCode, &QrCodeHandler::textChanged);
    QSignalSpy image(&qrCode, &QrCodeHandler::imageChanged);
    // Differs from the first text only by its leading spaces, so the comparison with the current
    // text has to come after trimming.
    qrCode.setText(QStringLiteral("tavlo.test"));
    QCOMPARE(text.size(), 0);
    QCOMPARE(image.size(), 0);
  }

  void clearingTheText() {
    QrCodeHandler qrCode;
    qrCode.setText(QStringLiteral("tavlo.test"));
    QSignalSpy text(&qrCode, &QrCodeHandler::textChanged);
    QSignalSpy image(&qrCode, &QrCodeHandler::imageChanged);
    QSignalSpy failed(&qrCode, &QrCodeHandler::operationFailed);
    // Spaces alone trim to an empty text, which drops the image as well; saving then returns false
    // and reports one error.
    qrCode.setText(QStringLiteral("   "));
    QCOMPARE(qrCode.text(), QString());
    QCOMPARE(qrCode.imageDataUrl(), QString());
    QVERIFY(qrCode.image().isNull());
    QCOMPARE(text.size(), 1);
    QCOMPARE(image.size(), 1);
    QVERIFY(!qrCode.saveQrCode());
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed[0][0].toString(), QStringLiteral("QR code is unavailable"));
  }

  void tooLongText() {
    QrCodeHandler qrCode;
    qrCode.setText(QStringLiteral("tavlo.test"));
    QSignalSpy order(&qrCode, &QrCodeHandler::operationFailed);
    QSignalSpy text(&qrCode, &QrCodeHandler::textChanged);
    QSignalSpy image(&qrCode, &QrCodeHandler::imageChanged);
    // 8000 bytes exceed what even the largest QR symbol holds, so the encoder throws.
    const QString longText(8000, u'x');
    qrCode.setText(longText);
    QCOMPARE(order.size(), 1);
    QString libraryMessage;
    try {
      // The same text is encoded directly to get the library's own message, which the handler must
      // pass on unchanged.
      qrcodegen::QrCode::encodeText(longText.toUtf8().constData(), qrcodegen::QrCode::Ecc::MEDIUM);
    } catch (const std::exception& error) {
      libraryMessage = QString::fromUtf8(error.what());
    }
    QVERIFY(!libraryMessage.isEmpty());
    QCOMPARE(order[0][0].toString(), libraryMessage);
    QCOMPARE(text.size(), 1);
    QCOMPARE(image.size(), 1);
    // The text is kept although it has no code; the image of the previous text must not remain
    // beside it.
    QCOMPARE(qrCode.text(), longText);
    QVERIFY(qrCode.image().isNull());
    QCOMPARE(qrCode.imageDataUrl(), QString());
  }

  // The encoder reads a C string: a text with a NUL would become a code of its first part.
  void textWithNulIsRefused() {
    QrCodeHandler qrCode;
    // An image exists first, so the single imageChanged below shows that the refusal clears it.
    qrCode.setText(QStringLiteral("tavlo.test"));
    QSignalSpy failed(&qrCode, &QrCodeHandler::operationFailed);
    QSignalSpy image(&qrCode, &QrCodeHandler::imageChanged);
    qrCode.setText(QStringLiteral("https://tavlo.test") + QChar(u'\0') + QStringLiteral("/evil"));
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed[0][0].toString(), QStringLiteral("QR code text contains a NUL character"));
    QCOMPARE(image.size(), 1);
    QVERIFY(qrCode.image().isNull());
    QCOMPARE(qrCode.imageDataUrl(), QString());
    QVERIFY(!qrCode.saveQrCode());
  }

  // The dialog suggests "Tavlo VPN.png" in the user's Pictures folder, made when the home has
  // none; an empty choice below takes the suggestion. HOME points into the test's folder.
  void saving_data() {
    // Both columns are relative to the test's temporary folder. The extension is matched without
    // regard to case, and a different one is kept with ".png" appended, not replaced.
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("written");
    QTest::newRow("suggested, home without Pictures") << ""
                                                      << "home/Pictures/Tavlo VPN.png";
    QTest::newRow("no extension") << "code"
                                  << "code.png";
    QTest::newRow("capital extension") << "code.PNG"
                                       << "code.PNG";
    QTest::newRow("other extension") << "code.jpg"
                                     << "code.jpg.png";
  }
  void saving() {
    QFETCH(QString, chosen);
    QFETCH(QString, written);
    QTemporaryDir dir;
    const QString home = dir.filePath(QStringLiteral("home"));
    QVERIFY(QDir().mkpath(home));
    const QByteArray oldHome = qgetenv("HOME");
    const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", QFile::encodeName(home));
    // On Linux, Qt looks up the Pictures folder in user-dirs.dirs under this folder; the user's
    // own settings could otherwise move it out of the test's home.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath(QStringLiteral("config"))));
    // A failed check returns from the function early, so the guard is what restores the
    // environment for later tests. A null old value means the variable was not set, so it is unset
    // again.
    const auto restore = qScopeGuard([&] {
      qputenv("HOME", oldHome);
      oldConfig.isNull() ? qunsetenv("XDG_CONFIG_HOME") : qputenv("XDG_CONFIG_HOME", oldConfig);
    });
    QrCodeHandler qrCode;
    qrCode.setText(QStringLiteral("tavlo.test"));
    QString suggested;
    qrCode.setSaveDialog([&](const QString& path) {
      suggested = path;
      return chosen.isEmpty() ? path : dir.filePath(chosen);
    });
    QSignalSpy saved(&qrCode, &QrCodeHandler::qrCodeSaved);
    QVERIFY(qrCode.saveQrCode());
    QCOMPARE(suggested, QDir(home).filePath(QStringLiteral("Pictures/Tavlo VPN.png")));
    QCOMPARE(saved.size(), 1);
    QCOMPARE(saved[0][0].toString(), dir.filePath(written));
    QFile file(dir.filePath(written));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), qrCode.encodePng());
  }

  // A name without the extension whose fuller name exists was never offered for replacing: the
  // user is asked again with that name, and only that answer replaces the file.
  void extendedNameOfAnExistingFileAsksAgain_data() {
    QTest::addColumn<bool>("confirm");
    QTest::newRow("replacing confirmed") << true;
    QTest::newRow("second dialog cancelled") << false;
  }
  void extendedNameOfAnExistingFileAsksAgain() {
    QFETCH(bool, confirm);
    QTemporaryDir dir;
    const QString existing = dir.filePath(QStringLiteral("code.png"));
    QFile old(existing);
    QVERIFY(old.open(QIODevice::WriteOnly) && old.write("old") == 3);
    // Closing flushes the three bytes to disk before the handler looks at the file, and lets the
    // same object reopen it for reading below.
    old.close();
    QrCodeHandler qrCode;
    qrCode.setText(QStringLiteral("tavlo.test"));
    QStringList asked;
    qrCode.setSaveDialog([&](const QString& path) {
      asked << path;
      // The first answer is "code", which becomes "code.png" and exists, so the dialog is called
      // again with that full path. The second answer accepts it or cancels with an empty string.
      if (asked.size() == 1) return dir.filePath(QStringLiteral("code"));
      return confirm ? path : QString();
    });
    QSignalSpy saved(&qrCode, &QrCodeHandler::qrCodeSaved);
    QCOMPARE(qrCode.saveQrCode(), confirm);
    QCOMPARE(asked.size(), 2);
    QCOMPARE(asked.last(), existing);
    QCOMPARE(saved.size(), confirm ? 1 : 0);
    QVERIFY(old.open(QIODevice::ReadOnly));
    QCOMPARE(old.readAll(), confirm ? qrCode.encodePng() : QByteArray("old"));
  }

  void saveCancelledOrFailing() {
    QrCodeHandler qrCode;
    qrCode.setText(QStringLiteral("tavlo.test"));
    QSignalSpy failed(&qrCode, &QrCodeHandler::operationFailed);
    QSignalSpy saved(&qrCode, &QrCodeHandler::qrCodeSaved);
    qrCode.setSaveDialog([](const QString&) { return QString(); });
    QVERIFY(!qrCode.saveQrCode());
    // A cancel returns false but is not an error, so nothing is reported.
    QCOMPARE(failed.size(), 0);

    QTemporaryDir dir;
    // The folder "absent" is never made: a missing folder in a chosen path makes the save fail,
    // unlike the suggested Pictures folder, which is created.
    qrCode.setSaveDialog(
        [&dir](const QString&) { return dir.filePath(QStringLiteral("absent/code.png")); });
    QVERIFY(!qrCode.saveQrCode());
    QCOMPARE(failed.size(), 1);
    // The message names the file and the system's cause.
    QCOMPARE(failed[0][0].toString(),
             QStringLiteral("Failed to save QR code to %1: No such file or directory")
                 .arg(dir.filePath(QStringLiteral("absent/code.png"))));
    QCOMPARE(saved.size(), 0);
  }
};

// Runs on a QCoreApplication, so no display is needed. QImage works without a GUI application; a
// test that opens windows would not.
QTEST_GUILESS_MAIN(TestQrCodeHandler)
#include "tst_qrCodeHandler.moc"
