#include <QApplication>
#include <QQmlApplicationEngine>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(appclientPlugin)

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QQmlApplicationEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  engine.load(QUrl(QStringLiteral("qrc:/qt/qml/appclient/qml/Main.qml")));
  if (engine.rootObjects().isEmpty()) {
    return -1;
  }
  return app.exec();
}
