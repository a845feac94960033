// The application module's binary interface: the one C entry point that the engine resolves in
// data/app.so and the context it hands it. Compiled into both sides, so it changes only with
// kAppModuleAbiVersion.
#pragma once

#include <cstddef>
#include <cstdint>

class QQmlEngine;
class QQuickItem;

namespace kivovpn::engine {
class BinaryMessenger;
}  // namespace kivovpn::engine

extern "C" {

// Everything the module gets. Pointers stay valid until the engine is destroyed; the module
// uses them only on the UI thread, which is the thread that calls the entry point.
struct KivoVpnAppContext {
  uint32_t abi_version;                         // kAppModuleAbiVersion of the engine
  kivovpn::engine::BinaryMessenger* messenger;  // the module's end of the channels
  QQmlEngine* qml_engine;  // its base URL and import path are the engine's asset folder
  // The module's items go below it, as its QObject children too, so they go with the engine.
  // Sized by the host window.
  QQuickItem* root_item;
  // The program's command-line arguments after its name, in order, as UTF-8 texts.
  const char* const* arguments;
  size_t argument_count;
};

// Called once, on the first turn of the event loop after the view controller was made, so the
// host has registered its plug-ins and channels by then. The context lives only for the call.
typedef void (*KivoVpnAppMainFunction)(const KivoVpnAppContext* context);

}  // extern "C"

namespace kivovpn::engine {

inline constexpr uint32_t kAppModuleAbiVersion = 1;
inline constexpr char kAppModuleEntryPoint[] = "KivoVpnAppMain";

}  // namespace kivovpn::engine

// How a module declares its entry point: KIVOVPN_APP_MAIN void KivoVpnAppMain(const
// KivoVpnAppContext* context) { ... }
#define KIVOVPN_APP_MAIN extern "C" __attribute__((visibility("default")))
