#include "app/ui/shell/frame_waiter.h"

#include <QTimer>

namespace kivovpn::app {

void FrameWaiter::setWindow(QQuickWindow* window) {
  if (window_ == window) return;
  window_ = window;
  if (waiting_) {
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
    connect(
        window_, &QQuickWindow::frameSwapped, this, [this, generation] { Pass(generation); },
        static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
    window_->update();
  } else {
    QTimer::singleShot(0, this, [this, generation] { Pass(generation); });
  }
}

void FrameWaiter::Pass(unsigned generation) {
  if (generation != generation_ || !waiting_) return;
  waiting_ = false;
  emit waitingChanged();
  emit passed();
}

}  // namespace kivovpn::app
