// A minimal Qt Quick window, built in the same tree and build type as the program: the anchor
// that the program's start-up and memory are compared with.
#include <QGuiApplication>
#include <QQmlApplicationEngine>

#include "helloScene.h"

int main(int argc, char* argv[]) {
  QGuiApplication app(argc, argv);
  QQmlApplicationEngine engine;
  engine.loadData(QByteArray(kHelloSceneQml));
  if (engine.rootObjects().isEmpty()) return 1;
  return QGuiApplication::exec();
}
