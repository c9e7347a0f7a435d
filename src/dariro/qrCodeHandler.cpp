#include "dariro/qrCodeHandler.h"

#include <QBuffer>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPainter>
#include <QSaveFile>
#include <QStandardPaths>
#include <exception>
#include <qrcodegen/qrcodegen.hpp>

#include "utils/appIdentity.h"

namespace {

constexpr int kModulePixels = 12;
constexpr int kQuietZonePixels = 4 * kModulePixels;

QString askForSavePath(const QString& suggestedPath) {
  QFileDialog dialog(nullptr, QStringLiteral("QR Code"), QFileInfo(suggestedPath).absolutePath(),
                     QStringLiteral("PNG Images (*.png)"));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  // The dialog adds the extension itself, before it asks whether to replace a file of that name.
  dialog.setDefaultSuffix(QStringLiteral("png"));
  dialog.selectFile(suggestedPath);
  if (dialog.exec() != QDialog::Accepted) {
    return QString();
  }
  return dialog.selectedFiles().value(0);
}

// The folder the dialog suggests: the user's Pictures folder, made when missing (a fresh home
// often has none, and the suggested path would fail), else Downloads, else the home folder.
QString suggestedFolder() {
  for (const auto location : {QStandardPaths::PicturesLocation, QStandardPaths::DownloadLocation}) {
    const QString folder = QStandardPaths::writableLocation(location);
    if (!folder.isEmpty() && QDir().mkpath(folder)) {
      return folder;
    }
  }
  return QDir::homePath();
}

}  // namespace

QrCodeHandler* QrCodeHandler::instance() {
  static QrCodeHandler* const handler = new QrCodeHandler();
  return handler;
}

QrCodeHandler::QrCodeHandler(QObject* parent) : QObject(parent), saveDialog(&askForSavePath) {}

QrCodeHandler::~QrCodeHandler() = default;

void QrCodeHandler::setSaveDialog(SaveDialog dialog) {
  saveDialog = dialog ? std::move(dialog) : SaveDialog(&askForSavePath);
}

QImage QrCodeHandler::renderQrImage(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  const qrcodegen::QrCode code =
      qrcodegen::QrCode::encodeText(utf8.constData(), qrcodegen::QrCode::Ecc::MEDIUM);
  const int modules = code.getSize();
  const int side = modules * kModulePixels + 2 * kQuietZonePixels;
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QBrush(Qt::black, Qt::SolidPattern));
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      if (code.getModule(x, y)) {
        painter.drawRect(kQuietZonePixels + kModulePixels * x, kQuietZonePixels + kModulePixels * y,
                         kModulePixels, kModulePixels);
      }
    }
  }
  painter.end();
  return image;
}

QByteArray QrCodeHandler::encodePng() const {
  if (currentImage.isNull()) {
    return {};
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly) || !currentImage.save(&buffer, "PNG", -1)) {
    return {};
  }
  return bytes;
}

void QrCodeHandler::setText(QString text) {
  const QString trimmed = text.trimmed();
  if (trimmed == currentText) {
    return;
  }
  currentText = trimmed;
  currentImage = QImage();
  dataUrl.clear();
  if (trimmed.contains(QChar(u'\0'))) {
    // The encoder reads a C string: the code would hold only the text before the NUL.
    emit operationFailed(QStringLiteral("QR code text contains a NUL character"));
  } else if (!trimmed.isEmpty()) {
    try {
      currentImage = renderQrImage(trimmed);
      const QByteArray png = encodePng();
      if (!png.isEmpty()) {
        dataUrl =
            QStringLiteral("data:image/png;base64,%1").arg(QString::fromLatin1(png.toBase64()));
      }
    } catch (const std::exception& error) {
      currentImage = QImage();
      emit operationFailed(QString::fromUtf8(error.what()));
    }
  }
  emit textChanged();
  emit imageChanged();
}

bool QrCodeHandler::saveQrCode() {
  if (currentImage.isNull()) {
    emit operationFailed(QStringLiteral("QR code is unavailable"));
    return false;
  }
  const QByteArray png = encodePng();
  if (png.isEmpty()) {
    emit operationFailed(QStringLiteral("Failed to encode QR code image"));
    return false;
  }
  const QString suggested =
      QDir(suggestedFolder()).filePath(QString::fromUtf8(AppIdentity::kDisplayName) + QStringLiteral(".png"));
  QString path = saveDialog(suggested);
  // A name chosen without the extension gets it. The dialog never asked about replacing a file
  // of that fuller name, so when one exists the user is asked again, with that name.
  while (!path.isEmpty() && !path.endsWith(QStringLiteral(".png"), Qt::CaseInsensitive)) {
    const QString withExtension = path + QStringLiteral(".png");
    if (!QFileInfo::exists(withExtension)) {
      path = withExtension;
      break;
    }
    path = saveDialog(withExtension);
  }
  if (path.isEmpty()) {
    return false;
  }
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(png) != png.size() || !file.commit()) {
    emit operationFailed(QStringLiteral("Failed to save QR code to %1: %2")
                             .arg(QDir::toNativeSeparators(path), file.errorString()));
    return false;
  }
  emit qrCodeSaved(path);
  return true;
}
