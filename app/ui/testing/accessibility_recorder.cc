#include "app/ui/testing/accessibility_recorder.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <cassert>
#include <chrono>

#include "app/runtime/testing/loop_turns.h"

namespace kivovpn::app::testing {
namespace {

AccessibilityRecorder* recording = nullptr;

}  // namespace

void AccessibilityRecorder::ActivateForProcess() {
  assert(QGuiApplication::instance() == nullptr);
  // The bridge takes an explicit bus address as a screen reader's being there.
  if (!qEnvironmentVariableIsSet("AT_SPI_BUS_ADDRESS")) {
    qputenv("AT_SPI_BUS_ADDRESS", "unix:path=/nonexistent/kivovpn-test-accessibility-bus");
  }
}

AccessibilityRecorder::AccessibilityRecorder() {
  assert(recording == nullptr);
  recording = this;
  // The bridge turns active on a later turn of the loop once it is made (by the first question).
  EXPECT_TRUE(TurnLoopUntil([] { return QAccessible::isActive(); }, std::chrono::seconds(2)))
      << "accessibility is off: no event will be recorded";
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
  recording->events_.push_back({event->type(), object, object ? object->objectName() : QString(),
                                accessible ? accessible->text(QAccessible::Name) : QString()});
}

std::vector<QString> AccessibilityRecorder::NamesAnnounced(const QObject* object) const {
  std::vector<QString> names;
  for (const Event& event : events_) {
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
  return accessible != nullptr && accessible->state().selected;
}

}  // namespace kivovpn::app::testing
