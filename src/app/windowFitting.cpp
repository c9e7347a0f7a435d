#include "app/windowFitting.h"

#include <QGuiApplication>
#include <QScreen>
#include <QSizeF>
#include <QTimer>
#include <QVariant>
#include <QWindow>

namespace {

constexpr char kContentSizeProperty[] = "desktopAvailableContentSize";

// Top (or left) edge that keeps a frame of `extent` inside [low, high]; a frame larger than the
// range starts at `low`.
int clampedEdge(int current, int low, int high, int extent) {
  const int highest = high - extent + 1;
  if (low <= highest) {
    return qBound(low, current, highest);
  }
  return low;
}

void watchScreen(QScreen* screen, QWindow* window, QTimer* refit) {
  auto onScreenChange = [screen, window, refit] {
    if (window->screen() == screen) {
      refit->start();
    }
  };
  QObject::connect(screen, &QScreen::availableGeometryChanged, refit, onScreenChange);
  QObject::connect(screen, &QScreen::logicalDotsPerInchChanged, refit, onScreenChange);
}

}  // namespace

void fitWindowToAvailableGeometry(QWindow* window) {
  if (window == nullptr) {
    return;
  }
  QScreen* screen = window->screen();
  if (screen == nullptr) {
    return;
  }
  const QRect available = screen->availableGeometry();
  if (available.right() < available.left() || available.bottom() < available.top()) {
    return;
  }
  const QMargins margins = window->frameMargins();
  const int contentWidth = qMax(1, available.width() - margins.left() - margins.right());
  const int contentHeight = qMax(1, available.height() - margins.top() - margins.bottom());
  const QSizeF content(contentWidth, contentHeight);
  const QSizeF published = window->property(kContentSizeProperty).toSizeF();
  // QSizeF's equality is Qt's fuzzy comparison.
  if (published != content) {
    window->setProperty(kContentSizeProperty, content);
  }

  if (window->visibility() != QWindow::Windowed) {
    return;
  }

  const QSize fitted(qMin(window->width(), contentWidth), qMin(window->height(), contentHeight));
  if (fitted != window->size()) {
    window->resize(fitted);
  }

  const QRect frame = window->frameGeometry();
  const int top = clampedEdge(frame.top(), available.top(), available.bottom(), frame.height());
  const int left = clampedEdge(frame.left(), available.left(), available.right(), frame.width());
  if (top != frame.top() || left != frame.left()) {
    window->setFramePosition(QPoint(left, top));
  }
}

void watchMainWindowGeometry(QWindow* window) {
  if (window == nullptr) {
    return;
  }
  // Any number of changes within one event-loop pass lead to one fit. The timer belongs to the
  // window and is the context of every connection, so all of them end with the window.
  auto* refit = new QTimer(window);
  refit->setSingleShot(true);
  refit->setInterval(0);
  QObject::connect(refit, &QTimer::timeout, refit,
                   [window] { fitWindowToAvailableGeometry(window); });

  auto start = [refit] { refit->start(); };
  QObject::connect(window, &QWindow::widthChanged, refit, start);
  QObject::connect(window, &QWindow::heightChanged, refit, start);
  QObject::connect(window, &QWindow::visibilityChanged, refit, start);
  QObject::connect(window, &QWindow::screenChanged, refit, start);

  for (QScreen* screen : QGuiApplication::screens()) {
    watchScreen(screen, window, refit);
  }
  QObject::connect(qGuiApp, &QGuiApplication::screenAdded, refit,
                   [window, refit](QScreen* screen) { watchScreen(screen, window, refit); });

  fitWindowToAvailableGeometry(window);
  refit->start();
}
