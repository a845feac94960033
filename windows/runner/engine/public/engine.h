// The running UI engine as the host window sees it: the messenger, the plug-in registrars, the
// frame requests and the top-level window-event hook. All on the UI thread.
#pragma once

#include <functional>
#include <string_view>

#include "windows/runner/engine/public/binary_messenger.h"
#include "windows/runner/engine/public/plugin_registrar.h"

class QEvent;
class QQmlEngine;

namespace kivovpn::engine {

class Engine {
 public:
  virtual ~Engine() = default;

  virtual BinaryMessenger& messenger() = 0;
  virtual QQmlEngine& qml_engine() = 0;

  // The same registrar for the same name, made on first use; never null.
  virtual PluginRegistrar* GetRegistrarForPlugin(std::string_view plugin_name) = 0;

  // Takes the platform's current general font again (after the system's fonts changed) and
  // redraws with it.
  virtual void ReloadSystemFonts() = 0;

  // Runs `callback` once, on the UI thread, after the next frame of the view's window has been
  // presented. A window that is not exposed (hidden, or the view not yet in a window) draws no
  // frame: then the callback runs on the next turn of the event loop, after the application
  // module's pending start, so a host may show its window from it. A later call replaces a
  // callback that has not run yet.
  virtual void SetNextFrameCallback(std::function<void()> callback) = 0;
  // Asks the view's window for a new frame.
  virtual void ScheduleFrame() = 0;

  // Offers an event of the top-level window to the plug-ins' delegates; true when one consumed
  // it, and then the host does not handle it.
  virtual bool HandleTopLevelWindowEvent(QEvent* event) = 0;
};

}  // namespace kivovpn::engine
