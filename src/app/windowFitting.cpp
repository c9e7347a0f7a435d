#include "app/windowFitting.h"

#include <QScreen>
#include <QSizeF>
#include <QVariant>
#include <QWindow>

namespace {

// Publishes the content size of the window's screen; moving and shrinking come later.
void publishAvailableContentSize(QWindow* window) {
  QScreen* screen = window->screen();
  if (screen == nullptr) {
    return;
  }
  const QRect available = screen->availableGeometry();
  if (!available.isValid()) {
    return;
  }
  const QMargins margins = window->frameMargins();
  const QSizeF content(qMax(1, available.width() - margins.left() - margins.right()),
                       qMax(1, available.height() - margins.top() - margins.bottom()));
  const QSizeF current = window->property("desktopAvailableContentSize").toSizeF();
  if (current != content) {
    window->setProperty("desktopAvailableContentSize", content);
  }
}

}  // namespace

void watchMainWindowGeometry(QWindow* window) {
  if (window == nullptr) {
    return;
  }
  QObject::connect(window, &QWindow::screenChanged, window,
                   [window](QScreen*) { publishAvailableContentSize(window); });
  publishAvailableContentSize(window);
}
