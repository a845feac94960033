// Makes the UI engine for a client-area size and a project: the QML engine, the root item that
// the host puts into its Qt Quick window, and the application module loaded into it.
#pragma once

#include <memory>

#include "windows/runner/engine/public/engine.h"
#include "windows/runner/engine/public/engine_project.h"

class QQuickItem;
class QQuickWindow;

namespace kivovpn::engine {

class QuickEngine;

// Needs a QApplication (the tray's menu is a widget) and runs on its thread. Creation fails
// (engine() and view() null) without one, when the module is not an absolute path to a regular
// file, cannot be loaded, or lacks the entry point. The module is never unloaded: code it left
// behind (handlers, queued calls) must stay mapped until the process ends.
class ViewController {
 public:
  ViewController(int width, int height, const EngineProject& project);
  ~ViewController();
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  Engine* engine();
  // The root item; the host parents it into its window's content item (AttachToWindow does).
  QQuickItem* view();

  // Parents the view into the window's content item, keeps it the content item's size and gives
  // it the focus. The window stays the host's; it must outlive the attachment or the controller.
  void AttachToWindow(QQuickWindow& window);

 private:
  std::unique_ptr<QuickEngine> engine_;
};

}  // namespace kivovpn::engine
