#include "dariro/storeHandler.h"

StoreHandler* StoreHandler::instance() {
  static StoreHandler* const handler = new StoreHandler();
  return handler;
}

StoreHandler::StoreHandler() : QObject(nullptr) {}
