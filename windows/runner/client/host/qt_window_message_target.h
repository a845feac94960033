// The main window as worker threads hold it, on Qt: posts an event whose type is the message's
// number to the window's receiver object. Detached when the window goes, after which every post
// does nothing and answers false.
#pragma once

#include <QObject>
#include <mutex>

#include "windows/runner/client/window_messages.h"

namespace kivovpn::client {

class QtWindowMessageTarget final : public WindowMessageTarget {
 public:
  explicit QtWindowMessageTarget(QObject* receiver) : receiver_(receiver) {}

  bool Post(uint32_t message) override;
  // From the receiver's thread, before the receiver is destroyed.
  void Detach();

 private:
  std::mutex mutex_;
  QObject* receiver_;  // guarded; null once detached
};

}  // namespace kivovpn::client
