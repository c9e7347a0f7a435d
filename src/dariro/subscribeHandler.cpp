#include "dariro/subscribeHandler.h"

SubscribeHandler* SubscribeHandler::instance() {
  static SubscribeHandler* const handler = new SubscribeHandler();
  return handler;
}

SubscribeHandler::SubscribeHandler() : QObject(nullptr) {}
