/*
 * Owns the plug-ins registered under one name and offers top-level events to their delegates in
 * the order of registration. The first delegate that returns true ends the round.
 */
#include "windows/runner/engine/public/plugin_registrar.h"

#include <utility>

namespace kivovpn::engine {

PluginRegistrar::PluginRegistrar(std::string name, BinaryMessenger& messenger)
    : name_(std::move(name)), messenger_(messenger) {}

PluginRegistrar::~PluginRegistrar() {
  // Delegates may capture plug-ins, so they go first; the plug-ins then go in reverse order, last
  // added first.
  delegates_.clear();
  while (!plugins_.empty()) plugins_.pop_back();
}

Plugin* PluginRegistrar::AddPlugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  // The pointer stays valid as the vector grows, because only the owning pointers move.
  return plugins_.back().get();
}

void PluginRegistrar::AddTopLevelEventDelegate(TopLevelEventDelegate delegate) {
  if (delegate) delegates_.push_back(std::move(delegate));
}

bool PluginRegistrar::OfferTopLevelEvent(QEvent* event) const {
  for (const auto& delegate : delegates_) {
    if (delegate(event)) return true;
  }
  return false;
}

}  // namespace kivovpn::engine
