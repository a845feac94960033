// Calls back once the window's current frame is on screen: one-shot on the frame swap (delivered
// on the UI thread whatever the render loop), or on a zero timer while the window is not exposed
// and draws no frame.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>

namespace kivovpn::app {

class FrameWaiter : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QQuickWindow* window READ window WRITE setWindow NOTIFY windowChanged)
  Q_PROPERTY(bool waiting READ waiting NOTIFY waitingChanged)

 public:
  explicit FrameWaiter(QObject* parent = nullptr) : QObject(parent) {}

  QQuickWindow* window() const { return window_; }
  void setWindow(QQuickWindow* window);
  bool waiting() const { return waiting_; }

  // Arms one call of `passed`; while one waits, another arm does nothing.
  Q_INVOKABLE void arm();

 signals:
  void passed();
  void windowChanged();
  void waitingChanged();

 private:
  void Pass(unsigned generation);

  QPointer<QQuickWindow> window_;
  bool waiting_ = false;
  // A wait given up (the window changed) does not call back.
  unsigned generation_ = 0;
};

}  // namespace kivovpn::app
