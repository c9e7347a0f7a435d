/*
 * Builds one icon from a separate PNG resource per listed size, so adding a size also needs a
 * resource file named after it.
 */
#include "app/appIcon.h"

#include <QGuiApplication>
#include <QString>

QList<int> applicationIconSizes() { return {16, 22, 24, 32, 48, 64, 128, 256}; }

QIcon applicationIcon() {
  QIcon icon;
  for (int size : applicationIconSizes()) {
    icon.addFile(QStringLiteral(":/branding/icons/tavlo-%1.png").arg(size), QSize(size, size));
  }
  return icon;
}

QIcon installApplicationIcon() {
  const QIcon icon = applicationIcon();
  QGuiApplication::setWindowIcon(icon);
  return icon;
}
