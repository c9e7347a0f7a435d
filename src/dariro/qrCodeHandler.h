#pragma once

#include <QObject>

// QR images as PNG data URLs. This is its start-up face: the process-wide object the entry
// publishes as "qrCode".
class QrCodeHandler : public QObject {
  Q_OBJECT

 public:
  static QrCodeHandler* instance();

 private:
  QrCodeHandler();
};
