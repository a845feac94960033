// What assistive technology would hear from the screens: every accessibility event the process
// sends, kept with the object's name and its accessible name at that moment; and the state an
// item reports (selected). One recorder at a time: it takes the process's update handler.
#pragma once

#include <QAccessible>
#include <QObject>
#include <QPointer>
#include <QString>
#include <vector>

namespace kivovpn::app::testing {

class AccessibilityRecorder {
 public:
  struct Event {
    QAccessible::Event type;
    QPointer<QObject> object;
    QString object_name;
    QString name;  // the accessible name when it was sent
  };

  // Qt sends accessibility events only while the desktop's accessibility bridge says a screen
  // reader listens, which it learns from the session bus. Before the process's application is
  // made, this starts a private session bus (a dbus-daemon child, ended with the process); the
  // recorder then announces the accessibility service on it, as the desktop would.
  static void ActivateForProcess();

  // Takes the update handler once accessibility is active; a test fails here when it never is.
  AccessibilityRecorder();
  // Gives the handler back.
  ~AccessibilityRecorder();
  AccessibilityRecorder(const AccessibilityRecorder&) = delete;
  AccessibilityRecorder& operator=(const AccessibilityRecorder&) = delete;

  const std::vector<Event>& events() const { return events_; }
  void Clear() { events_.clear(); }
  // The accessible names announced for `object` by NameChanged events, in order.
  std::vector<QString> NamesAnnounced(const QObject* object) const;

  static QString Name(QObject* object);
  static QAccessible::Role Role(QObject* object);
  static bool Selected(QObject* object);

 private:
  static void Record(QAccessibleEvent* event);

  QAccessible::UpdateHandler previous_;
  std::vector<Event> events_;
};

}  // namespace kivovpn::app::testing
