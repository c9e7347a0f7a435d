// Creating the QML singleton `Translations` (its English, Simplified and Traditional tables are
// built then), measured against creating the `Theme` singleton of the same module; and 10000
// lookups through Translations.t() with Traditional Chinese active, measured against 10000 plain
// reads of the same keys from the same table. Both in one run, best of several rounds, with the
// ratio. Exits 1 when creation or the lookups miss their goal (bench/README.md).
//
//   bench_translations [rounds]        (default 7; runs offscreen)
#include <QtQml/qqmlextensionplugin.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <algorithm>
#include <cstdio>
#include <memory>

#include "benchGoals.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

namespace {

constexpr int kLookups = 10000;

// Milliseconds to create, in a fresh engine, an object whose binding reads the named singleton
// for the first time: the singleton is created then. The component is compiled beforehand.
double singletonCreationMs(const char* typeName) {
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQmlComponent reader(&engine);
  reader.setData(QByteArray("import QtQml\nimport appclient\nQtObject { property string name: ") +
                     typeName + ".objectName }",
                 QUrl(QStringLiteral("qrc:/bench/reader.qml")));
  QElapsedTimer timer;
  timer.start();
  std::unique_ptr<QObject> created(reader.create());
  const double ms = timer.nsecsElapsed() / 1e6;
  if (!created) {
    std::fprintf(stderr, "%s\n", qPrintable(reader.errorString()));
    std::exit(2);
  }
  return ms;
}

}  // namespace

int main(int argc, char* argv[]) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("tavlo-bench"));
  QCoreApplication::setApplicationName(QStringLiteral("tavlo-bench"));
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 7;

  // The first round also loads the compiled module code; it is reported on its own.
  const double firstCreation = singletonCreationMs("Translations");
  double creation = firstCreation, baselineCreation = 1e9;
  for (int i = 0; i < rounds; ++i) {
    baselineCreation = std::min(baselineCreation, singletonCreationMs("Theme"));
    creation = std::min(creation, singletonCreationMs("Translations"));
  }

  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQmlComponent component(&engine);
  component.setData(R"(import QtQml
import appclient
QtObject {
    readonly property var keys: Object.keys(Translations.en)
    function lookups(count) {
        Translations.currentLanguage = "zh-Hant"
        let length = 0
        for (let i = 0; i < count; ++i)
            length += Translations.t(keys[i % keys.length]).length
        return length
    }
    function reads(count) {
        const table = Translations.zhHant
        let length = 0
        for (let i = 0; i < count; ++i)
            length += table[keys[i % keys.length]].length
        return length
    }
})",
                    QUrl(QStringLiteral("qrc:/bench/lookups.qml")));
  std::unique_ptr<QObject> lookups(component.create());
  if (!lookups) {
    std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
    return 2;
  }
  auto timed = [&lookups](const char* method) {
    QVariant result;
    QElapsedTimer timer;
    timer.start();
    QMetaObject::invokeMethod(lookups.get(), method, Q_RETURN_ARG(QVariant, result),
                              Q_ARG(QVariant, kLookups));
    const double ms = timer.nsecsElapsed() / 1e6;
    return result.toInt() > 0 ? ms : 1e9;
  };
  double lookup = 1e9, baselineLookup = 1e9;
  for (int i = 0; i < rounds; ++i) {
    baselineLookup = std::min(baselineLookup, timed("reads"));
    lookup = std::min(lookup, timed("lookups"));
  }

  std::printf(
      "Translations created:  %8.2f ms   (Theme singleton %.2f ms, ratio %.1f; first "
      "creation in the process %.2f ms)\n",
      creation, baselineCreation, creation / baselineCreation, firstCreation);
  std::printf("%d t() in zh-Hant:   %8.2f ms   (%d plain table reads %.2f ms, ratio %.1f)\n",
              kLookups, lookup, kLookups, baselineLookup, lookup / baselineLookup);
  const bool created = BenchGoals::judge("translations.create", firstCreation, baselineCreation);
  const bool looked = BenchGoals::judge("translations.lookups", lookup, baselineLookup);
  return created && looked ? 0 : 1;
}
