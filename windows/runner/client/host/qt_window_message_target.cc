#include "windows/runner/client/host/qt_window_message_target.h"

#include <QCoreApplication>
#include <QEvent>

namespace kivovpn::client {

bool QtWindowMessageTarget::Post(uint32_t message) {
  if (message < QEvent::User || message > QEvent::MaxUser) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  if (receiver_ == nullptr) return false;
  // Queued under the lock, so the receiver cannot be detached and destroyed in between; Qt
  // drops the events still queued for an object when it is destroyed.
  QCoreApplication::postEvent(receiver_, new QEvent(static_cast<QEvent::Type>(message)));
  return true;
}

void QtWindowMessageTarget::Detach() {
  std::lock_guard<std::mutex> guard(mutex_);
  receiver_ = nullptr;
}

}  // namespace kivovpn::client
