#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>
#include <vector>

#include "dariro/apiRecords.h"

// Reading the panel's plan catalogue and payment methods: pure functions of the replies and the
// language choice, apart from the store object so tables can test them.
namespace StoreCatalog {

// The plans of a catalogue reply ({"data": {"list": [...], "total": n}}) when the catalogue is
// complete: "total" is the exact list length, and every entry is a plan object with a unique id
// from 1 to 2147483647, a non-blank name, boolean "show" and "sell", and passes
// isValidPlanObject. Anything less: nothing, so a partial catalogue never replaces a whole one.
std::optional<std::vector<API::StorePlan>> readCompleteCatalog(const QJsonObject& reply);

// "zh-CN" or "en-US" for the language setting of the text catalogue ("en", "zh", "zh-Hant"),
// whether the user chose it explicitly, and the system locale name ("zh_TW", "en_US").
QString paymentMethodLanguageKey(const QString& language, bool saved,
                                 const QString& systemLocaleName);

// A method name is either plain or the JSON text of an object of names by language key: the
// entry of the key, else "en-US", else the first entry by key order; a plain name as it is. Shown
// as a name (boundedName).
QString paymentMethodDisplayName(const QString& name, const QString& languageKey);

// "qrc:/payment/<file>" when the file name of the icon's path names a built-in logo, else "".
QString paymentMethodIconUrl(const QString& icon);

// The map getPaymentMethod gives the pages.
QVariantMap paymentMethodToVariantMap(const API::PaymentMethod& method);

}  // namespace StoreCatalog
