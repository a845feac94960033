// The main window as the update channel's worker sees it, in the module's tests: each finished
// job's notice brings the delivery of results onto the test's event loop, as the desktop client's
// window procedure does. A notice after the delivery is gone does nothing.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <functional>
#include <memory>

#include "windows/runner/client/window_messages.h"

namespace kivovpn::app::testing {

class LoopWindow final : public client::WindowMessageTarget {
 public:
  explicit LoopWindow(std::shared_ptr<std::function<void()>> deliver)
      : deliver_(std::move(deliver)) {}
  bool Post(uint32_t) override {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [deliver = std::weak_ptr<std::function<void()>>(deliver_)] {
          if (const auto alive = deliver.lock()) (*alive)();
        },
        Qt::QueuedConnection);
    return true;
  }

 private:
  std::shared_ptr<std::function<void()>> deliver_;
};

}  // namespace kivovpn::app::testing
