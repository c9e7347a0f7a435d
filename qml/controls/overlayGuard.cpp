#include "overlayGuard.h"

#include <QKeyEvent>
#include <QMetaMethod>
#include <QQuickItem>
#include <QQuickWindow>
#include <algorithm>

#include "inputClock.h"
#include "keyGate.h"
#include "userActions.h"

namespace {

bool contains(const QQuickItem* outer, const QQuickItem* item) {
  for (const QQuickItem* up = item; up; up = up->parentItem()) {
    if (up == outer) return true;
  }
  return false;
}

// Strictly inside: the overlay itself is where its keys rest, on no control.
bool within(const QQuickItem* overlay, const QQuickItem* item) {
  return item && item != overlay && contains(overlay, item);
}

bool isTab(const QKeyEvent* key) {
  return key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab;
}

// Keys that press the control holding the keyboard.
bool presses(const QKeyEvent* key) {
  switch (key->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
    case Qt::Key_Select:
      return true;
    default:
      return false;
  }
}

// A control draws its ring while it holds the keyboard from a key (`visualFocus`); one without
// that property draws it whenever it holds the keyboard.
bool ringShown(const QQuickItem* item) {
  const QVariant visual = item->property("visualFocus");
  return !visual.isValid() || visual.toBool();
}

}  // namespace

OverlayGuard::OverlayGuard(InputClock& clock, FrameClock& frames, UserActions& actions,
                           QObject* parent)
    : QObject(parent), m_clock(clock), m_frames(frames), m_actions(actions) {}

OverlayGuard::~OverlayGuard() = default;

void OverlayGuard::opened(QQuickItem* overlay) {
  if (!overlay) return;
  closed(overlay);
  QQuickWindow* window = overlay->window();
  Open open{overlay, m_actions.handling() == UserActions::Kind::None};
  if (open.guarded) {
    open.showing = m_frames.await(window);
    if (!open.showing) open.shownAt = m_clock.monotonicMs();
  }
  m_open.push_back(std::move(open));
  if (window && !m_windows.contains(window)) {
    m_windows.append(window);
    connect(window, &QQuickWindow::activeFocusItemChanged, this,
            [this, window] { focusChanged(window); });
  }
}

void OverlayGuard::closed(QQuickItem* overlay) {
  std::erase_if(m_open,
                [overlay](const Open& open) { return !open.overlay || open.overlay == overlay; });
}

bool OverlayGuard::allowsKey(QQuickWindow* window, const QKeyEvent* key, qint64 at,
                             std::optional<qint64> previous) {
  if (KeyGate::isModifier(key)) return true;
  forgetGone();
  m_enterable.clear();
  m_enterableByClick = false;
  QQuickItem* focus = window ? window->activeFocusItem() : nullptr;
  const bool quiet = !previous || at - *previous >= kQuietMs;
  // Nothing hidden is pressed: a control keeps the keyboard as its overlay closes until the
  // keyboard is given back, and a key of the same burst would press it unseen.
  bool allowed = !(presses(key) && focus && !focus->isVisible());
  for (Open& open : m_open) {
    if (!open.guarded || open.overlay->window() != window) continue;
    const bool inside = within(open.overlay, focus);
    if (isTab(key)) {
      // Into it; round its own controls once the user is in.
      const std::optional<qint64> shown = shownAt(open);
      if (!(inside && open.entered) && quiet && shown && at - *shown >= kQuietMs)
        m_enterable.append(open.overlay);
      continue;
    }
    if (!presses(key) || !focus || !contains(open.overlay, focus)) continue;
    if (!inside || !open.entered) {
      allowed = false;
    } else if (!KeyGate::takesText(focus)) {
      const std::optional<qint64> ring = ringAt(open);
      allowed = allowed && open.ring == focus && ring &&
                at - std::max(*ring, previous.value_or(*ring)) >= kQuietMs;
    }
  }
  return allowed;
}

OverlayGuard::Open* OverlayGuard::clickedOverlay(QQuickWindow* window, QPointF scenePos) {
  for (auto open = m_open.rbegin(); open != m_open.rend(); ++open) {
    QQuickItem* overlay = open->overlay;
    if (!overlay || overlay->window() != window || !overlay->isVisible()) continue;
    const QObject* popup = overlay->parent();
    const bool shaded = popup && popup->property("modal").toBool();
    if (shaded || overlay->mapRectToScene(QRectF(0, 0, overlay->width(), overlay->height()))
                      .contains(scenePos))
      return &*open;
  }
  return nullptr;
}

bool OverlayGuard::allowsClick(QQuickWindow* window, QPointF scenePos, qint64 at) {
  forgetGone();
  m_enterable.clear();
  m_enterableByClick = true;
  Open* clicked = clickedOverlay(window, scenePos);
  if (!clicked || !clicked->guarded) return true;
  const std::optional<qint64> shown = shownAt(*clicked);
  if (!shown || at - *shown < kClickAfterMs) return false;
  m_enterable.append(clicked->overlay);
  return true;
}

bool OverlayGuard::takesClickAt(QQuickWindow* window, QPointF scenePos) {
  forgetGone();
  Open* clicked = clickedOverlay(window, scenePos);
  if (!clicked || !clicked->guarded) return true;
  const std::optional<qint64> shown = shownAt(*clicked);
  return shown && m_clock.monotonicMs() - *shown >= kClickAfterMs;
}

bool OverlayGuard::mayEnter(QQuickItem* overlay) const {
  const bool guarded = std::any_of(m_open.cbegin(), m_open.cend(), [overlay](const Open& open) {
    return open.guarded && open.overlay == overlay;
  });
  return !guarded || (!m_enterableByClick && m_actions.handling() == UserActions::Kind::Key &&
                      m_enterable.contains(overlay));
}

std::optional<qint64> OverlayGuard::shownAt(Open& open) {
  if (open.showing) {
    if (const std::optional<FrameShown> shown = m_frames.shownAt(*open.showing)) {
      open.shownAt = shown->presented;
      open.showing.reset();
    }
  }
  return open.shownAt;
}

std::optional<qint64> OverlayGuard::ringAt(Open& open) {
  if (open.ringShowing) {
    if (const std::optional<FrameShown> shown = m_frames.shownAt(*open.ringShowing)) {
      open.ringAt = shown->presented;
      open.ringShowing.reset();
    }
  }
  return open.ringAt;
}

// The keyboard moved within `window`: into a guarded overlay only by what this rule allows (the
// key or click being handled aimed there); anything else (the window's own Tab chain, a control
// focusing itself) is given back to the overlay once this change is over.
void OverlayGuard::focusChanged(QQuickWindow* window) {
  forgetGone();
  QQuickItem* focus = window->activeFocusItem();
  const UserActions::Kind aimedBy =
      m_enterableByClick ? UserActions::Kind::Click : UserActions::Kind::Key;
  bool stolen = false;
  for (Open& open : m_open) {
    if (!open.guarded || open.overlay->window() != window || open.entered ||
        !within(open.overlay, focus))
      continue;
    if (m_enterable.contains(open.overlay) && m_actions.handling() == aimedBy)
      open.entered = true;
    else
      stolen = true;
  }
  watchRing(focus);
  ringChanged(window);
  if (stolen) {
    QMetaObject::invokeMethod(
        this, [this, window = QPointer<QQuickWindow>(window)] { giveBack(window); },
        Qt::QueuedConnection);
  }
}

void OverlayGuard::watchRing(QQuickItem* focus) {
  if (m_watchedFocus == focus) return;
  disconnect(m_ringConnection);
  m_watchedFocus = focus;
  if (!focus) return;
  const int signal = focus->metaObject()->indexOfSignal("visualFocusChanged()");
  if (signal < 0) return;
  const int slot = metaObject()->indexOfSlot("focusRingChanged()");
  m_ringConnection =
      connect(focus, focus->metaObject()->method(signal), this, metaObject()->method(slot));
}

void OverlayGuard::focusRingChanged() {
  if (m_watchedFocus && m_watchedFocus->window()) ringChanged(m_watchedFocus->window());
}

// The ring of a control inside an overlay the user has entered: a press counts a quiet second
// after it went to the screen.
void OverlayGuard::ringChanged(QQuickWindow* window) {
  QQuickItem* focus = window->activeFocusItem();
  for (Open& open : m_open) {
    if (!open.guarded || open.overlay->window() != window) continue;
    QQuickItem* ring =
        open.entered && within(open.overlay, focus) && ringShown(focus) ? focus : nullptr;
    if (ring == open.ring) continue;
    open.ring = ring;
    open.ringAt.reset();
    open.ringShowing.reset();
    if (!ring) continue;
    open.ringShowing = m_frames.await(window);
    if (!open.ringShowing) open.ringAt = m_clock.monotonicMs();
  }
}

void OverlayGuard::giveBack(QQuickWindow* window) {
  if (!window) return;
  forgetGone();
  QQuickItem* focus = window->activeFocusItem();
  for (const Open& open : m_open) {
    if (!open.guarded || open.entered || open.overlay->window() != window ||
        !within(open.overlay, focus))
      continue;
    // Its focus cleared within, so that the overlay's scope does not hand it straight back.
    for (QQuickItem* item = focus; item && item != open.overlay; item = item->parentItem())
      item->setFocus(false);
    open.overlay->forceActiveFocus(Qt::OtherFocusReason);
    return;
  }
}

void OverlayGuard::forgetGone() {
  std::erase_if(m_open, [](const Open& open) { return !open.overlay; });
  m_windows.removeAll(nullptr);
}
