#pragma once

// Shared pieces of the store tests: plan and subscription objects as the panel sends them,
// reply envelopes, and the request log of the development panel.
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include "app/appSettings.h"
#include "dariro/apiRecords.h"
#include "dariro/authHandler.h"
#include "devPanelProcess.h"
#include "logger/logging.h"
#include "testEnvironment.h"

namespace StoreTestKit {

inline const QString kPassword = QStringLiteral("Passw0rd!");

// A catalogue plan object that passes every check of the catalogue.
struct PlanSpec {
  int id = 1;
  QString name = QStringLiteral("VIP Monthly");
  double unitPrice = 1000;
  QJsonValue discount = QJsonArray{};
  bool show = true;
  bool sell = true;
  qint64 updatedAt = 1760000000;
  int speedLimit = 0;
};

inline QJsonObject planJson(const PlanSpec& s) {
  return QJsonObject{{"id", s.id},
                     {"name", s.name},
                     {"language", ""},
                     {"description", s.name + QStringLiteral(" plan")},
                     {"unit_price", s.unitPrice},
                     {"unit_time", "Month"},
                     {"discount", s.discount},
                     {"replacement", 500},
                     {"traffic", 107374182400LL},
                     {"speed_limit", s.speedLimit},
                     {"device_limit", 3},
                     {"show", s.show},
                     {"sell", s.sell},
                     {"reset_cycle", 1},
                     {"renewal_reset", false},
                     {"updated_at", s.updatedAt}};
}

inline API::StorePlan plan(const PlanSpec& s) { return API::StorePlan::fromJson(planJson(s)); }

inline QJsonObject envelope(const QJsonValue& data) {
  return QJsonObject{{"code", 200}, {"msg", "success"}, {"data", data}};
}

inline QJsonObject catalogReply(const QJsonArray& plans) {
  return envelope(QJsonObject{{"list", plans}, {"total", plans.size()}});
}

inline QByteArray compact(const QJsonObject& object) {
  return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A subscription of the user: a paid one unless the plan's name says free or trial.
struct ItemSpec {
  qint64 id = 70;
  int planId = 7;
  qint64 expireTime = 0;
  int status = 1;
  QJsonObject plan;  // empty: a valid catalogue plan of planId
};

inline QJsonObject itemJson(const ItemSpec& s) {
  const QJsonObject planObject = s.plan.isEmpty() ? planJson({.id = s.planId}) : s.plan;
  return QJsonObject{{"id", s.id},
                     {"subscribe_id", s.planId},
                     {"order_id", 1},
                     {"status", s.status},
                     {"expire_time", s.expireTime},
                     {"token", QStringLiteral("sub-token-%1").arg(s.id)},
                     {"is_try_out", false},
                     {"subscribe", planObject}};
}

inline API::UserSubscribeItem item(const ItemSpec& s) {
  return API::UserSubscribeItem::fromJson(itemJson(s));
}

// Process set-up of the tests against the development panel: names, logging, the test CA, no
// settings file, the panel started, and silent re-sign-ins without their pause.
inline bool startDevPanel(DevPanelProcess& panel, const QString& binary) {
  TestEnvironment::prepareProgramProcess();
  installLogging();
  QFile::remove(appSettingsFilePath());
  AuthHandler::instance()->setRecoveryThrottleForTesting(0);
  return panel.start(binary);
}

// The development panel's log of requests to one path.
inline QJsonArray loggedRequests(DevPanelProcess& panel, const QString& path) {
  return panel.control("GET", QStringLiteral("/_control/requests?path=") + path)
      .body.object()
      .value("requests")
      .toArray();
}

inline QString headerOf(const QJsonObject& request, const QString& name) {
  const QJsonObject headers = request.value("headers").toObject();
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (it.key().compare(name, Qt::CaseInsensitive) == 0) return it.value().toString();
  }
  return QString();
}

inline bool hasHeader(const QJsonObject& request, const QString& name) {
  const QJsonObject headers = request.value("headers").toObject();
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (it.key().compare(name, Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

}  // namespace StoreTestKit
