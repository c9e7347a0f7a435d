#pragma once

#include <QImage>
#include <QObject>
#include <QString>
#include <functional>

// Turns one line of text into a QR code image, offered to the QML as a PNG data URL, and saves
// that image as a PNG file the user picks.
class QrCodeHandler : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(QString imageDataUrl READ imageDataUrl NOTIFY imageChanged)

 public:
  // Asks where to save; gets the suggested path, returns the chosen one or empty on cancel.
  using SaveDialog = std::function<QString(const QString& suggestedPath)>;

  // The process-wide object the entry publishes as "qrCode".
  static QrCodeHandler* instance();

  explicit QrCodeHandler(QObject* parent = nullptr);
  ~QrCodeHandler() override;

  QString text() const { return currentText; }
  QString imageDataUrl() const { return dataUrl; }
  QImage image() const { return currentImage; }

  // The PNG bytes of the current image; empty when there is none or encoding failed.
  QByteArray encodePng() const;

  // Replaces the modal file dialog (tests choose the path this way).
  void setSaveDialog(SaveDialog dialog);

  // The rendered symbol of `text`: 12-pixel modules inside a 48-pixel white quiet zone. Throws
  // the encoder's exception when the text does not fit.
  static QImage renderQrImage(const QString& text);

 public slots:
  void setText(QString text);
  bool saveQrCode();

 signals:
  void textChanged();
  void imageChanged();
  void qrCodeSaved(QString location);
  void operationFailed(QString error);

 private:
  QString currentText;
  QString dataUrl;
  QImage currentImage;
  SaveDialog saveDialog;
};
