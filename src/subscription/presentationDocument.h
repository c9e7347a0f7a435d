#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// The presentation document of plan groups (labels, colours, emoji, order, plan membership),
// validated as a whole: one broken rule refuses it and nothing of it is used.
struct PresentationDocument {
  QJsonObject groups;                          // normalised id -> normalised entry
  QHash<QString, QString> nameOwners;          // group ids and plan names -> owning group
  QHash<QString, QString> planNameGroups;      // plan names only -> group
  QHash<QString, QJsonObject> planNameTexts;   // plan name -> localised texts
  QHash<QString, QString> planIdGroups;        // canonical plan id -> group
  bool ok = false;
};

inline constexpr qsizetype kPresentationMaxBodyBytes = 262144;

PresentationDocument parsePresentationDocument(const QByteArray& body);

struct LocalizedTexts {
  QJsonObject texts;
  bool ok = false;
};
LocalizedTexts parseLocalizedTexts(const QJsonValue& value, int maxLength);

QString normalizePresentationKey(const QString& text);
QString normalizePresentationLocale(const QString& text);
bool isSafePresentationText(const QString& text, int maxLength);
QString canonicalPlanId(const QString& text);
bool claimPresentationKey(QHash<QString, QString>& table, const QString& key, const QString& owner);
