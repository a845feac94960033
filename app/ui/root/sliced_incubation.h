// Makes what QML makes asynchronously (the pages) in slices of a few milliseconds, one slice a
// turn of the event loop, so that a frame due meanwhile waits for one slice at most and never for
// a whole page. The window's own controller would only make them on frames already drawn, and
// none are drawn while nothing moves.
#pragma once

#include <QBasicTimer>
#include <QObject>
#include <QQmlIncubationController>
#include <chrono>

class QTimerEvent;

namespace kivovpn::app::ui {

class SlicedIncubation : public QObject, public QQmlIncubationController {
 public:
  static constexpr std::chrono::milliseconds kSlice{2};

  using QObject::QObject;

 protected:
  void incubatingObjectCountChanged(int count) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  QBasicTimer timer_;
};

}  // namespace kivovpn::app::ui
