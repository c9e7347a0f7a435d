#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <optional>

class QJSEngine;
class QJSValue;

// The user's key or click being handled, for what opens meanwhile (UserInput::handling()).
//
// A key or click counts from the moment it reaches a window (record()) until the events posted
// while handling it have been handled, in the event loop it came in: what opens in a loop nested
// in its handling (a synchronous request waiting for its reply) opens on that loop's events, and
// the handling goes on once that loop has ended. An opening that answers an action later, on a
// reply, says so (answer()).
class UserActions : public QObject {
  Q_OBJECT

 public:
  enum class Kind { None, Key, Click };

  explicit UserActions(QObject* parent = nullptr);
  ~UserActions() override;

  // The user's key or click being handled; an answer being opened is what it answers.
  Kind handling() const;
  // Whether an answer is being opened (a key being handled then is not the one it answers).
  bool answering() const { return m_answering.has_value(); }
  // "key", "click" or "".
  static QString nameOf(Kind kind);
  // The user's key or click being handled, to be answered later: its kind and the count of the
  // user's presses (keys and buttons) then.
  QVariantMap action() const;
  // Runs `opening` as the answer to `action` (action()): what opens there opens as that key or
  // click would open it, unless the user has pressed a key or a button since (a desktop gives no
  // window the keyboard for an action older than the user's latest); with none, by itself. An
  // error it throws is thrown on in `engine`.
  void answer(const QVariant& action, const QJSValue& opening, QJSEngine* engine);

  // The user pressed a key (not a modifier alone) or a button: an older action is answered by
  // itself from now on.
  void pressed() { ++m_presses; }
  // A key or click of the user's reaches a window now.
  void record(Kind kind);

 protected:
  bool event(QEvent* event) override;

 private:
  void settle();
  void settleOnReturn();

  Kind m_kind = Kind::None;
  // The event loop level the action came in.
  int m_level = 0;
  bool m_settleOnReturn = false;
  // The last action recorded: its posted end is stale once another came.
  quint64 m_recorded = 0;
  quint64 m_presses = 0;
  std::optional<Kind> m_answering;
};
