#include <QFileInfo>
#include <QJsonDocument>
#include <QtTest>
#include <algorithm>
#include <cstdlib>

#include "coreTestKit.h"
#include "logCapture.h"
#include "service/nativeBridge.h"

// The bridge against a core that lacks one looked-up export (or no core at all). Built once per
// variant: the binding is made once per process, so every variant needs its own executable.
//   CORE_VARIANT_no_start_config, CORE_VARIANT_no_status, CORE_VARIANT_no_free_string,
//   CORE_VARIANT_unlinked
class NativeBridgeVariantTest : public QObject {
  Q_OBJECT

  CoreTestKit::Knobs knobs_;

  static const QString& missingStartConfig() {
    static const QString text = QStringLiteral(
        "The packaged sing-box library does not support in-memory configuration "
        "(singbox_start_config). Update the native library with the application.");
    return text;
  }
  static const QString& legacyLine() {
    static const QString text = QStringLiteral(
        "[Service][Native]: Loaded sing-box has no lifecycle status export; using legacy "
        "Clash-only readiness. Asynchronous startup errors may be available only in native "
        "files. Empty start return or empty kernel/stderr logs are not proof of native startup "
        "success.");
    return text;
  }

 private slots:
  void binding() {
    const DesktopNativeApi& api = desktopNativeApi();
    const QJsonObject& artifact = api.artifact;
    const QStringList lines = LogCapture::flushAndReadAll();
    QCOMPARE(lines.filter("[Service][NativeArtifact]: ").size(), 1);
    const QString record =
        QStringLiteral("]: [Service][NativeArtifact]: ") +
        QString::fromUtf8(QJsonDocument(artifact).toJson(QJsonDocument::Compact));
    QVERIFY2(std::any_of(lines.begin(), lines.end(),
                         [&](const QString& line) { return line.endsWith(record); }),
             qPrintable(lines.join(u'\n')));
    QString message = QStringLiteral("previous");
#if defined(CORE_VARIANT_no_start_config)
    QVERIFY(!api.startConfig && api.stop && api.status && api.freeString);
    QCOMPARE(api.loadError, missingStartConfig());
    QCOMPARE(artifact.value("loadError").toString(), missingStartConfig());
    QCOMPARE(artifact.value("startExport"), QJsonValue(false));
    QVERIFY(artifact.value("path").toString().endsWith("/singbox_no_start_config.so"));
    QVERIFY(artifact.value("sha256").toString().size() == 64);
    // Every state query now answers "failed" with the load error, whatever the core says.
    knobs_.set({{ "statusValue", 2 }});
    QCOMPARE(queryNativeLifecycleState(message), NativeLifecycleState::kFailed);
    QCOMPARE(message, missingStartConfig());
    QVERIFY(lines.filter(legacyLine()).isEmpty());
#elif defined(CORE_VARIANT_no_status)
    QVERIFY(api.startConfig && api.stop && !api.status && api.freeString);
    QVERIFY(api.loadError.isEmpty());
    QCOMPARE(artifact.value("statusExport"), QJsonValue(false));
    QVERIFY(!artifact.contains("loadError"));
    QCOMPARE(queryNativeLifecycleState(message), NativeLifecycleState::kNoStatusExport);
    QCOMPARE(message, QString());
    QCOMPARE(lines.filter(legacyLine()).size(), 1);
#elif defined(CORE_VARIANT_no_free_string)
    QVERIFY(api.startConfig && api.stop && api.status && !api.freeString);
    QCOMPARE(artifact.value("freeStringExport"), QJsonValue(false));
    QVERIFY(api.loadError.isEmpty());
    // The text still arrives; the string is left alone (released here, which would be a double
    // free had the bridge released it).
    knobs_.set({{ "startResult", "forced failure" }});
    char* raw = api.startConfig("{}");
    QCOMPARE(takeNativeString(raw, QStringLiteral("fallback")), QStringLiteral("forced failure"));
    QCOMPARE(raw, "forced failure");
    std::free(raw);
    QCOMPARE(queryNativeLifecycleState(message), NativeLifecycleState::kStopped);
#elif defined(CORE_VARIANT_unlinked)
    // A build without the core: nothing is bound and the reason is the load error.
    QVERIFY(!api.startConfig && !api.stop && !api.status && !api.freeString);
    QCOMPARE(api.loadError, missingStartConfig());
    QCOMPARE(artifact.value("path").toString(), QString());
    QCOMPARE(artifact.value("exists"), QJsonValue(false));
    QCOMPARE(queryNativeLifecycleState(message), NativeLifecycleState::kFailed);
    QCOMPARE(message, missingStartConfig());
#else
#error "pick a core variant"
#endif
  }
};

QTEST_GUILESS_MAIN(NativeBridgeVariantTest)
#include "tst_nativeBridgeVariant.moc"
