// The base of the desktop client's main window: a Qt Quick window placed on the work area of its
// screen at the screen's DPI, kept inside that work area, never smaller than its minimum, hosting
// the UI engine's view over its whole client area, and ending the event loop when it is destroyed
// if asked to, and showing the program's icon at the sizes for the screen's DPI. Its events reach
// MessageHandler first; the derived class adds the client's own.
#pragma once

#include <QImage>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <memory>
#include <string_view>

#include "windows/runner/client/host/window_placement.h"

class QScreen;

namespace kivovpn::client {

class Win32Window {
 public:
  Win32Window();
  virtual ~Win32Window();
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  // Origin and size in logical (96-DPI) pixels; the origin only picks the screen when the screen
  // is known. Returns what OnCreate returns; false when the window cannot be made.
  bool Create(std::string_view title, WindowPoint origin, WindowSize size);
  // Shows the window at its normal size.
  void Show();
  void SetQuitOnDestroy(bool quit_on_destroy) { quit_on_destroy_ = quit_on_destroy; }
  // Destroys the window: OnDestroy runs, the window goes away and, with QuitOnDestroy, the event
  // loop ends. Safe from the window's own event handling.
  void Destroy();

  // The window; null before Create and once destroyed.
  QQuickWindow* GetHandle() const { return window_; }

 protected:
  // True when the event was handled and the window's default handling must not run.
  virtual bool MessageHandler(QEvent* event);
  virtual bool OnCreate() { return true; }
  virtual void OnDestroy() {}

  // The client area in logical pixels.
  WindowSize ClientSize() const;
  // Records the view item that fills the client area and gets the focus when the window is
  // activated.
  void SetChildItem(QQuickItem* child) { child_ = child; }
  // Moves and shrinks the window into its screen's work area; nothing for a minimised or
  // maximised window.
  void FitWindowToWorkArea();

 private:
  class EventWindow;

  void OnScreenChanged(QScreen* screen);
  void UpdateMinimumSize();
  // Sets the program's icon at the big and small sizes for the DPI; without a source image the
  // window keeps the icon it has.
  void UpdateWindowIcons(int dpi);

  QPointer<QQuickWindow> window_;
  QPointer<QQuickWindow> retired_;  // destroyed, its deletion pending
  QPointer<QQuickItem> child_;
  QMetaObject::Connection work_area_connection_;
  QImage icon_source_;  // read from the program once
  bool quit_on_destroy_ = false;
};

}  // namespace kivovpn::client
