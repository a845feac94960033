#include "app/entry/module_start.h"

#include <QQuickItem>
#include <exception>
#include <memory>

#include "app/runtime/clock.h"
#include "app/runtime/diagnostic_log.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

constexpr char kStartupArea[] = "startup";
constexpr char kInitializeStage[] = "initialize";

void Start(const KivoVpnAppContext& context, const ModuleStart& start) {
  const int64_t started_ms = Clock::System().MonotonicMilliseconds();
  DiagnosticLog::Record(kStartupArea, "begin", {.stage = kInitializeStage});
  try {
    if (context.messenger == nullptr || context.qml_engine == nullptr ||
        context.root_item == nullptr) {
      throw StateError("The engine gave the module an incomplete context.");
    }
    auto runtime = std::make_unique<AppRuntime>(*context.messenger, *context.root_item);
    start(context, *runtime);
    // From here the engine's root item owns it.
    runtime.release();
    DiagnosticLog::Record(kStartupArea, "completed",
                          {.code = "initialized",
                           .stage = kInitializeStage,
                           .duration_ms = Clock::System().MonotonicMilliseconds() - started_ms});
  } catch (...) {
    // What was made is gone with its owner above; the module stays idle.
    DiagnosticLog::RecordFailure(
        kStartupArea, std::current_exception(), "failed",
        {.stage = kInitializeStage,
         .duration_ms = Clock::System().MonotonicMilliseconds() - started_ms});
  }
}

}  // namespace

void RunModuleEntry(const KivoVpnAppContext* context, const ModuleStart& start) noexcept {
  // Another engine's context may be laid out differently: nothing of it is read.
  if (context == nullptr || context->abi_version != engine::kAppModuleAbiVersion) return;
  try {
    Start(*context, start);
  } catch (...) {
    // Only the trace itself can fail here, and nothing is left to tell.
  }
}

}  // namespace kivovpn::app
