/*
 * Each wait takes a new generation number, which its callback hands to Pass; `passed` is emitted
 * only for the wait still current.
 */
#include "app/ui/shell/frame_waiter.h"

#include <QPointer>

#include "app/runtime/guarded_connect.h"
#include "app/runtime/loop_post.h"

namespace kivovpn::app {

void FrameWaiter::setWindow(QQuickWindow* window) {
  if (window_ == window) return;
  window_ = window;
  if (waiting_) {
    // From generation 1, this makes 2 and arm() 3, so a late Pass(1) is dropped. waiting_ must be
    // cleared first, or arm() returns at once.
    ++generation_;
    waiting_ = false;
    emit waitingChanged();
    arm();
  }
  emit windowChanged();
}

void FrameWaiter::arm() {
  if (waiting_) return;
  waiting_ = true;
  emit waitingChanged();
  const unsigned generation = ++generation_;
  if (window_ && window_->isExposed()) {
    // The swap may come from the render thread: queued to this object's thread.
    ConnectGuarded(
        window_.data(), &QQuickWindow::frameSwapped, this, {"ui"},
        [this, generation] { Pass(generation); },
        static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
    window_->update();
  } else {
    PostToLoop([self = QPointer(this), generation] {
      if (self) self->Pass(generation);
    });
  }
}

void FrameWaiter::Pass(unsigned generation) {
  if (generation != generation_ || !waiting_) return;
  // Cleared before the signals, so a handler of `passed` can arm the next wait.
  waiting_ = false;
  emit waitingChanged();
  emit passed();
}

}  // namespace kivovpn::app
