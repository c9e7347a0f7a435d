#pragma once

#include <QObject>

// Site configuration, plans, payment methods and orders. This is its start-up face: the accessor
// the entry publishes as "store".
class StoreHandler : public QObject {
  Q_OBJECT

 public:
  static StoreHandler* instance();

 private:
  StoreHandler();
};
