// The engine behind ViewController: the QML engine and root item, the messenger, the plug-in
// registrars, the frame requests, and the application module's start.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/engine/public/app_module_abi.h"
#include "windows/runner/engine/public/engine.h"
#include "windows/runner/engine/public/engine_project.h"
#include "windows/runner/engine/public/messenger_pair.h"

class QQuickItem;

namespace kivovpn::engine {

class QuickEngine final : public Engine {
 public:
  // Null when the engine cannot run (see ViewController); the reason goes to the Qt log.
  static std::unique_ptr<QuickEngine> Create(int width, int height, const EngineProject& project);
  ~QuickEngine() override;

  BinaryMessenger& messenger() override { return messenger_.host(); }
  QQmlEngine& qml_engine() override { return *qml_engine_; }
  PluginRegistrar* GetRegistrarForPlugin(std::string_view plugin_name) override;
  void ReloadSystemFonts() override;
  void SetNextFrameCallback(std::function<void()> callback) override;
  void ScheduleFrame() override;
  bool HandleTopLevelWindowEvent(QEvent* event) override;

  QQuickItem& root_item() { return *root_; }

 private:
  QuickEngine(KivoVpnAppMainFunction entry_point, std::vector<std::string> arguments);

  void StartApplication();
  void RunFrameCallback(uint64_t generation);

  // Destroyed from the bottom up: the receiver of queued calls first, so none runs half torn
  // down; the plug-ins before the module's items and the QML engine; the messenger, which all
  // of them may still use, last.
  MessengerPair messenger_;
  std::unique_ptr<QQmlEngine> qml_engine_;
  std::unique_ptr<QQuickItem> root_;
  std::vector<std::unique_ptr<PluginRegistrar>> registrars_;
  KivoVpnAppMainFunction entry_point_;
  std::vector<std::string> arguments_;
  std::function<void()> next_frame_callback_;
  uint64_t frame_generation_ = 0;
  QMetaObject::Connection frame_connection_;
  std::unique_ptr<QObject> receiver_;
};

}  // namespace kivovpn::engine
