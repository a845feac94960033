/*
 * Runs a private D-Bus session bus that claims a screen reader is listening, so Qt switches its
 * accessibility support on, and then records the accessibility events Qt sends. ActivateForProcess
 * has to come first, before the application object exists, because it sets the environment that
 * the later D-Bus connection depends on. Constructing a recorder then publishes the service on
 * that bus, waits for Qt to turn active and takes over Qt's update handler until the destructor
 * gives it back. Recorded events are searched by NamesAnnounced, while Name, Role and Selected ask
 * the object for its present state.
 */
#include "app/ui/testing/accessibility_recorder.h"

#include <gtest/gtest.h>

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QGuiApplication>
#include <QProcess>
#include <cassert>
#include <chrono>
#include <cstdlib>

#include "app/runtime/testing/loop_turns.h"

namespace kivovpn::app::testing {
namespace {

// Qt's update handler is a plain function without a context argument, so Record finds its recorder
// here; hence one recorder at a time.
AccessibilityRecorder* recording = nullptr;

// The desktop's accessibility service as the bridge asks it: where the accessibility bus is (our
// private session bus itself) and that a screen reader listens.
class AccessibilityBus : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.a11y.Bus")

 public:
  explicit AccessibilityBus(QObject* parent) : QDBusAbstractAdaptor(parent) {}

 public slots:
  QString GetAddress() const { return QString::fromLocal8Bit(qgetenv("DBUS_SESSION_BUS_ADDRESS")); }
};

class AccessibilityStatus : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.a11y.Status")
  Q_PROPERTY(bool IsEnabled READ on)
  Q_PROPERTY(bool ScreenReaderEnabled READ on)

 public:
  explicit AccessibilityStatus(QObject* parent) : QDBusAbstractAdaptor(parent) {}
  bool on() const { return true; }
};

void AnnounceAccessibilityService() {
  // The static initializer registers the service once per process, and later recorders reuse it.
  // The object is never deleted, which keeps its two child adaptors alive.
  static QObject* service = [] {
    auto* object = new QObject();
    new AccessibilityBus(object);
    new AccessibilityStatus(object);
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.registerObject(QStringLiteral("/org/a11y/bus"), object);
    // The name is claimed after the object is registered, so whoever reacts to the name appearing
    // already finds the object there.
    bus.registerService(QStringLiteral("org.a11y.Bus"));
    return object;
  }();
  (void)service;
}

}  // namespace

void AccessibilityRecorder::ActivateForProcess() {
  assert(QGuiApplication::instance() == nullptr);
  // Kept to the end of the process, whose exit ends the daemon with it.
  static QProcess* bus = [] {
    auto* daemon = new QProcess();
    daemon->start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--session"), QStringLiteral("--nofork"),
                   QStringLiteral("--print-address=1")});
    // The daemon prints its address as a line on standard output, so the first output signals that
    // it is ready. On failure the environment stays unchanged and the test is marked failed.
    if (!daemon->waitForStarted() || !daemon->waitForReadyRead()) {
      ADD_FAILURE() << "no session bus: dbus-daemon did not start";
      return daemon;
    }
    const QByteArray address = daemon->readLine().trimmed();
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    // A screen reader's presence is what the bridge asks the accessibility service; this says so.
    qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    return daemon;
  }();
  static const bool ended_at_exit = [] {
    std::atexit([] {
      bus->kill();
      bus->waitForFinished();
    });
    return true;
  }();
  (void)ended_at_exit;
}

AccessibilityRecorder::AccessibilityRecorder() {
  assert(recording == nullptr);
  recording = this;
  // The bridge is made by the first question, and turns active when the accessibility service
  // appears on the bus.
  QAccessible::isActive();
  AnnounceAccessibilityService();
  EXPECT_TRUE(TurnLoopUntil([] { return QAccessible::isActive(); }, std::chrono::seconds(2)))
      << "accessibility is off: no event will be recorded";
  // Installed last, so events sent during activation are not recorded. Record does not forward
  // events to the previous handler.
  previous_ = QAccessible::installUpdateHandler(&AccessibilityRecorder::Record);
}

AccessibilityRecorder::~AccessibilityRecorder() {
  QAccessible::installUpdateHandler(previous_);
  recording = nullptr;
}

void AccessibilityRecorder::Record(QAccessibleEvent* event) {
  if (recording == nullptr) return;
  QObject* object = event->object();
  QAccessibleInterface* accessible = event->accessibleInterface();
  // The name is copied as it is at the event, so later changes leave the entry alone.
  recording->events_.push_back({event->type(), object, object ? object->objectName() : QString(),
                                accessible ? accessible->text(QAccessible::Name) : QString()});
}

std::vector<QString> AccessibilityRecorder::NamesAnnounced(const QObject* object) const {
  std::vector<QString> names;
  for (const Event& event : events_) {
    // The pointer is only compared, not dereferenced. Names come in order of arrival, repeats
    // included.
    if (event.type == QAccessible::NameChanged && event.object == object) {
      names.push_back(event.name);
    }
  }
  return names;
}

QString AccessibilityRecorder::Name(QObject* object) {
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(object);
  return accessible ? accessible->text(QAccessible::Name) : QString();
}

QAccessible::Role AccessibilityRecorder::Role(QObject* object) {
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(object);
  return accessible ? accessible->role() : QAccessible::NoRole;
}

bool AccessibilityRecorder::Selected(QObject* object) {
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(object);
  // False means either not selected or no accessible interface.
  return accessible != nullptr && accessible->state().selected;
}

}  // namespace kivovpn::app::testing

#include "accessibility_recorder.moc"
