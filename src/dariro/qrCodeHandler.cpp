#include "dariro/qrCodeHandler.h"

QrCodeHandler* QrCodeHandler::instance() {
  static QrCodeHandler* const handler = new QrCodeHandler();
  return handler;
}

QrCodeHandler::QrCodeHandler() : QObject(nullptr) {}
