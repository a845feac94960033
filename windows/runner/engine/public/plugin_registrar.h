// What a plug-in of the engine gets when it registers: the messenger for its channels, a place
// that owns it for the engine's lifetime, and the top-level window events.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "windows/runner/engine/public/binary_messenger.h"

class QEvent;

namespace kivovpn::engine {

class Plugin {
 public:
  virtual ~Plugin() = default;
};

// Answers whether it consumed the event; the first delegate that does ends the round.
using TopLevelEventDelegate = std::function<bool(QEvent* event)>;

// One per plug-in name, made and owned by the engine. Plug-ins are destroyed with the engine,
// before its messenger, in the reverse order of their registration.
class PluginRegistrar {
 public:
  PluginRegistrar(std::string name, BinaryMessenger& messenger);
  ~PluginRegistrar();
  PluginRegistrar(const PluginRegistrar&) = delete;
  PluginRegistrar& operator=(const PluginRegistrar&) = delete;

  const std::string& name() const { return name_; }
  BinaryMessenger& messenger() { return messenger_; }

  // Returns the plug-in, which the registrar now owns.
  Plugin* AddPlugin(std::unique_ptr<Plugin> plugin);
  // The first plug-in of type T registered here, or null.
  template <typename T>
  T* FindPlugin() const {
    for (const auto& plugin : plugins_) {
      if (auto* found = dynamic_cast<T*>(plugin.get())) return found;
    }
    return nullptr;
  }

  void AddTopLevelEventDelegate(TopLevelEventDelegate delegate);
  // Offers the event to the delegates in the order they were added.
  bool OfferTopLevelEvent(QEvent* event) const;

 private:
  std::string name_;
  BinaryMessenger& messenger_;
  std::vector<TopLevelEventDelegate> delegates_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
};

}  // namespace kivovpn::engine
