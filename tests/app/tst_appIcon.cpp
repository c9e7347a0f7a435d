#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QSystemTrayIcon>
#include <QtTest>

#include "app/appIcon.h"
#include "app/trayHandler.h"

namespace {

const QList<int> kDrawnSizes{16, 22, 24, 32, 48};

QImage rendered(const QString& svgPath, int size) {
  QSvgRenderer renderer(svgPath);
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  renderer.render(&painter, QRectF(0, 0, size, size));
  painter.end();
  return image;
}

// Largest difference of any channel between two images of one size.
int largestDifference(const QImage& a, const QImage& b) {
  const QImage left = a.convertToFormat(QImage::Format_ARGB32);
  const QImage right = b.convertToFormat(QImage::Format_ARGB32);
  int largest = 0;
  for (int y = 0; y < left.height(); ++y) {
    for (int x = 0; x < left.width(); ++x) {
      const QRgb p = left.pixel(x, y);
      const QRgb q = right.pixel(x, y);
      largest = std::max({largest, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                          std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
    }
  }
  return largest;
}

bool isWhite(QRgb p) { return qAlpha(p) == 255 && qRed(p) > 230 && qGreen(p) > 230 && qBlue(p) > 230; }
bool isMarkBlue(QRgb p) {
  return qAlpha(p) == 255 && qBlue(p) > 150 && qRed(p) < 60 && qGreen(p) < 140;
}

}  // namespace

// The window and tray icon: the square mark, drawn for each small size, that the window and the
// tray use and the install step puts into the icon theme.
class AppIconTest : public QObject {
  Q_OBJECT

 private slots:
  void drawnForEachSmallSize_data() {
    QTest::addColumn<int>("size");
    for (int size : kDrawnSizes) QTest::newRow(qPrintable(QString::number(size))) << size;
  }

  // Each small image is its own drawing, the committed image is what that drawing gives, and it
  // reads at its size: opaque square corners, a letter of the mark's blue whose stem stands clear
  // of white shield on both sides (the wide logo squeezed into the square would be a strip of
  // blue with transparent bands above and below).
  void drawnForEachSmallSize() {
    QFETCH(int, size);
    const QString base = QStringLiteral(TAVLO_SOURCE_DIR "/resources/branding/icons/tavlo-%1").arg(size);
    const QImage image(base + QStringLiteral(".png"));
    QCOMPARE(image.size(), QSize(size, size));
    const QImage drawing = rendered(base + QStringLiteral(".svg"), size);
    QVERIFY2(largestDifference(image, drawing) <= 2, "the image is not its drawing");

    const QImage pixels = image.convertToFormat(QImage::Format_ARGB32);
    for (const QPoint corner : {QPoint(1, size / 2), QPoint(size - 2, size / 2),
                                QPoint(size / 2, 0), QPoint(size / 2, size - 1)}) {
      QVERIFY2(isMarkBlue(pixels.pixel(corner)), qPrintable(QStringLiteral("edge %1,%2")
                                                                  .arg(corner.x())
                                                                  .arg(corner.y())));
    }
    // Across the stem, a little below the bar: white, blue, white.
    const int row = size * 6 / 10;
    int x = 0;
    while (x < size && !isWhite(pixels.pixel(x, row))) ++x;
    QVERIFY2(x < size / 2, "no shield left of the letter");
    while (x < size && isWhite(pixels.pixel(x, row))) ++x;
    const int stemStart = x;
    while (x < size && isMarkBlue(pixels.pixel(x, row))) ++x;
    QVERIFY2(x - stemStart >= 2, qPrintable(QStringLiteral("stem %1 px").arg(x - stemStart)));
    QVERIFY2(x < size && isWhite(pixels.pixel(x, row)), "no shield right of the letter");
    // The stem stands in the middle.
    QVERIFY(std::abs((stemStart + x) - size) <= 1);
  }

  // The window and the tray take the drawing made for the size they ask for.
  void windowAndTrayUseTheDrawnSizes() {
    const QIcon icon = installApplicationIcon();
    const QList<QSize> sizes = QGuiApplication::windowIcon().availableSizes();
    for (int size : applicationIconSizes()) QVERIFY2(sizes.contains(QSize(size, size)), qPrintable(QString::number(size)));
    TrayHandler tray(icon, nullptr, true);
    auto* trayIcon = tray.findChild<QSystemTrayIcon*>();
    QVERIFY(trayIcon);
    for (int size : kDrawnSizes) {
      const QImage drawn(QStringLiteral(":/branding/icons/tavlo-%1.png").arg(size));
      QCOMPARE(largestDifference(trayIcon->icon().pixmap(size).toImage(), drawn), 0);
      QCOMPARE(largestDifference(QGuiApplication::windowIcon().pixmap(size).toImage(), drawn), 0);
    }
  }

  // The install step puts every size and the scalable mark into the hicolor theme under the
  // application id.
  void installedIntoTheIconTheme() {
    QTemporaryDir prefix;
    QVERIFY(prefix.isValid());
    QProcess install;
    // The resources' own install script: the whole build's would write its manifest into the
    // build folder, which an ordinary user's run may not write.
    install.start(QStringLiteral(TAVLO_CMAKE_COMMAND),
                  {QStringLiteral("-DCMAKE_INSTALL_PREFIX=") + prefix.path(),
                   QStringLiteral("-DCMAKE_INSTALL_COMPONENT=icons"), QStringLiteral("-P"),
                   QStringLiteral(TAVLO_BINARY_DIR "/resources/cmake_install.cmake")});
    QVERIFY(install.waitForFinished(60000));
    QVERIFY2(install.exitCode() == 0, install.readAllStandardError().constData());
    const QDir theme(prefix.filePath(QStringLiteral("share/icons/hicolor")));
    for (int size : applicationIconSizes()) {
      const QImage image(theme.filePath(QStringLiteral("%1x%1/apps/com.tavlo.app.png").arg(size)));
      QCOMPARE(image.size(), QSize(size, size));
    }
    QSvgRenderer scalable(theme.filePath(QStringLiteral("scalable/apps/com.tavlo.app.svg")));
    QVERIFY(scalable.isValid());
    QCOMPARE(scalable.viewBoxF().width(), scalable.viewBoxF().height());
  }
};

QTEST_MAIN(AppIconTest)
#include "tst_appIcon.moc"
