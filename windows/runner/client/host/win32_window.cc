/*
 * Puts a Qt Quick window on a screen and keeps it fitted there, converting between Qt's logical
 * pixels and the device pixels of the placement arithmetic on the way in and out. Create computes
 * the rectangle, makes the native window and hands over to OnScreenChanged, which follows the
 * current screen and refreshes minimum size, fit and icons. Destroy undoes this in a fixed order:
 * the owner forgets the window first, and the object itself is deleted later through retired_.
 */
#include "windows/runner/client/host/win32_window.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickItem>
#include <QScreen>
#include <cmath>

#include "windows/runner/client/host/window_icons.h"
#include "windows/runner/platform/core/module_path.h"

namespace kivovpn::client {
namespace {

// Placement works in device pixels; Qt places windows in logical ones.
WindowRect ToDevice(const QRect& logical, double ratio) {
  const auto scale = [ratio](int value) { return static_cast<int>(std::lround(value * ratio)); };
  // The far edges come from left plus width because QRect::right() is one less than that, while
  // WindowRect's right and bottom are exclusive.
  return WindowRect{scale(logical.left()), scale(logical.top()),
                    scale(logical.left() + logical.width()),
                    scale(logical.top() + logical.height())};
}

QRect ToLogical(const WindowRect& device, double ratio) {
  // Position and extent are rounded separately: at ratio 1.5 a device width of 960 gives 640
  // wherever the window lies.
  const auto scale = [ratio](int value) { return static_cast<int>(std::lround(value / ratio)); };
  return QRect(scale(device.left), scale(device.top), scale(device.Width()),
               scale(device.Height()));
}

double RatioOf(const QScreen* screen) {
  const double ratio = screen ? screen->devicePixelRatio() : 1.0;
  // The ratio is later a divisor, so zero, negative and NaN values become 1.
  return ratio > 0.0 ? ratio : 1.0;
}

}  // namespace

// The Qt window whose events go to the owner's MessageHandler before Qt's own handling.
class Win32Window::EventWindow final : public QQuickWindow {
 public:
  explicit EventWindow(Win32Window& owner) : owner_(&owner) {}
  // Once disowned, the window gets Qt's handling alone, so it may outlive its owner's interest in
  // it until it is deleted.
  void Disown() { owner_ = nullptr; }

 protected:
  bool event(QEvent* event) override {
    if (owner_ != nullptr && owner_->MessageHandler(event)) return true;
    return QQuickWindow::event(event);
  }

 private:
  Win32Window* owner_;
};

Win32Window::Win32Window() = default;

Win32Window::~Win32Window() {
  // A virtual call made from here reaches this class's empty OnDestroy, not an override; a derived
  // class that needs its own must call Destroy in its destructor.
  Destroy();
  // The event loop may not run again to carry out deleteLater. If it already has, the QPointer is
  // null and the delete does nothing.
  delete retired_.data();
}

bool Win32Window::Create(std::string_view title, WindowPoint origin, WindowSize size) {
  Destroy();
  QScreen* screen = QGuiApplication::screenAt(QPoint(origin.x, origin.y));
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  const double ratio = RatioOf(screen);
  const int dpi = DpiFromDevicePixelRatio(ratio);
  WindowRect placed;
  if (screen != nullptr) {
    placed = CenterInWorkArea(size, ToDevice(screen->availableGeometry(), ratio), dpi);
  } else {
    placed = ScaleFromOrigin(origin, size, dpi);
  }

  auto* window = new EventWindow(*this);
  window->setTitle(QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())));
  if (screen != nullptr) window->setScreen(screen);
  window->setGeometry(ToLogical(placed, ratio));
  // Makes the native window without showing it, so that failure is seen here. Events arriving
  // during this call reach MessageHandler while GetHandle is still null.
  window->create();
  if (window->handle() == nullptr) {
    delete window;
    return false;
  }
  window_ = window;
  // A failed load leaves the image null, so the next Create tries again.
  if (icon_source_.isNull()) {
    if (const auto program = platform::TryGetModulePath()) {
      icon_source_ = LoadProgramIconImage(*program);
    }
  }
  QObject::connect(window, &QWindow::screenChanged, window,
                   [this](QScreen* changed) { OnScreenChanged(changed); });
  // The signal reports later changes only; this call sets up the first screen.
  OnScreenChanged(window->screen());
  FitWindowToWorkArea();
  // OnCreate runs with the window placed but hidden. If it returns false the window stays until
  // Destroy.
  return OnCreate();
}

void Win32Window::Show() {
  if (window_) window_->showNormal();
}

void Win32Window::Destroy() {
  if (!window_) return;
  QQuickWindow* window = window_;
  // Cleared before OnDestroy, so a nested Destroy returns at once and GetHandle is already null
  // there.
  window_ = nullptr;
  QObject::disconnect(work_area_connection_);
  OnDestroy();
  // Must precede hide(), whose events would otherwise reach MessageHandler. The cast holds because
  // Create stores nothing but an EventWindow in window_.
  static_cast<EventWindow*>(window)->Disown();
  window->hide();
  // The window may be the one whose event is being handled: it goes when control returns to the
  // event loop, or with this object.
  delete retired_.data();
  retired_ = window;
  window->deleteLater();
  if (quit_on_destroy_) QCoreApplication::exit(0);
}

bool Win32Window::MessageHandler(QEvent* event) {
  // Passes the focus on to the view, yet returns false so that Qt still handles the event.
  if (event->type() == QEvent::FocusIn && child_) child_->forceActiveFocus();
  return false;
}

WindowSize Win32Window::ClientSize() const {
  if (!window_) return {};
  return WindowSize{window_->width(), window_->height()};
}

void Win32Window::FitWindowToWorkArea() {
  if (!window_ || window_->screen() == nullptr) return;
  const Qt::WindowStates state = window_->windowStates();
  if (state & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)) return;
  const double ratio = RatioOf(window_->screen());
  // The outer frame is fitted, not the client area, so that the title bar and borders also stay on
  // the work area.
  const std::optional<WindowRect> fitted =
      FitIntoWorkArea(ToDevice(window_->frameGeometry(), ratio),
                      ToDevice(window_->screen()->availableGeometry(), ratio));
  if (!fitted) return;
  const QRect frame = ToLogical(*fitted, ratio);
  const QMargins margins = window_->frameMargins();
  window_->setFramePosition(frame.topLeft());
  // resize() takes the client size: a fitted frame 1280 wide with side margins of 1 each gives
  // 1278.
  window_->resize(frame.width() - margins.left() - margins.right(),
                  frame.height() - margins.top() - margins.bottom());
}

void Win32Window::OnScreenChanged(QScreen* screen) {
  // Drops the previous screen's connection, so that its work area changes no longer move the
  // window.
  QObject::disconnect(work_area_connection_);
  if (screen != nullptr && window_) {
    work_area_connection_ = QObject::connect(screen, &QScreen::availableGeometryChanged, window_,
                                             [this] {
                                               UpdateMinimumSize();
                                               FitWindowToWorkArea();
                                             });
  }
  UpdateMinimumSize();
  FitWindowToWorkArea();
  UpdateWindowIcons(DpiFromDevicePixelRatio(RatioOf(screen)));
}

void Win32Window::UpdateWindowIcons(int dpi) {
  if (!window_) return;
  const QIcon icon = MakeWindowIcon(icon_source_, dpi);
  if (!icon.isNull()) window_->setIcon(icon);
}

void Win32Window::UpdateMinimumSize() {
  if (!window_ || window_->screen() == nullptr) return;
  const double ratio = RatioOf(window_->screen());
  // The window manager draws the frame: the minimum is the client area's.
  const WindowSize minimum =
      MinimumWindowSize(DpiFromDevicePixelRatio(ratio), WindowSize{},
                        ToDevice(window_->screen()->availableGeometry(), ratio));
  // Back to logical pixels: at ratio 1.5 the device minimum 960x540 becomes 640x360, unless the
  // work area is smaller.
  window_->setMinimumSize(QSize(static_cast<int>(std::lround(minimum.width / ratio)),
                                static_cast<int>(std::lround(minimum.height / ratio))));
}

}  // namespace kivovpn::client
