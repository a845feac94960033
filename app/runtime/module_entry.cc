// The module's entry point. The engine calls it once, on the UI thread, with the channels'
// messenger, its QML engine and the root item the module draws into.
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QUrl>
#include <exception>
#include <memory>

#include "app/runtime/app_runtime.h"
#include "app/runtime/clock.h"
#include "app/runtime/diagnostic_log.h"
#include "app/runtime/failure.h"
#include "app/ui/app_look.h"
#include "windows/runner/engine/public/app_module_abi.h"

namespace kivovpn::app {
namespace {

constexpr char kStartupArea[] = "startup";
constexpr char kInitializeStage[] = "initialize";
// Compiled into the module: nothing of the module is read from the program folder's assets.
constexpr char kRootItemUrl[] = "qrc:/kivovpn/app/AppRoot.qml";

// The module's root item, a child of the engine's that fills it.
std::unique_ptr<QQuickItem> LayRootItem(QQmlEngine& engine, QQuickItem& root) {
  // A resource loads synchronously: the component is ready or failed on return.
  QQmlComponent component(&engine, QUrl(QString::fromLatin1(kRootItemUrl)));
  if (!component.isReady()) throw FormatError("The module's root item did not load.");
  std::unique_ptr<QObject> object(component.beginCreate(engine.rootContext()));
  auto* item = qobject_cast<QQuickItem*>(object.get());
  if (item == nullptr) throw TypeError("The module's root item is not an item.");
  object.release();
  std::unique_ptr<QQuickItem> owned(item);
  // Parented before its bindings complete, so "fill the parent" binds to the engine's root.
  owned->setParent(&root);
  owned->setParentItem(&root);
  component.completeCreate();
  return owned;
}

void Start(const KivoVpnAppContext& context) {
  const int64_t started_ms = Clock::System().MonotonicMilliseconds();
  DiagnosticLog::Record(kStartupArea, "begin", {.stage = kInitializeStage});
  try {
    if (context.messenger == nullptr || context.qml_engine == nullptr ||
        context.root_item == nullptr) {
      throw StateError("The engine gave the module an incomplete context.");
    }
    auto runtime = std::make_unique<AppRuntime>(*context.messenger, *context.root_item);
    // Before the first component loads: the root item already takes the look.
    new ui::AppLook(
        *context.qml_engine,
        [](std::exception_ptr failure) {
          DiagnosticLog::RecordFailure("texts", std::move(failure), "failed");
        },
        runtime.get());
    std::unique_ptr<QQuickItem> root_item = LayRootItem(*context.qml_engine, *context.root_item);
    // From here the engine's root item owns both.
    runtime.release();
    root_item.release();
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
}  // namespace kivovpn::app

KIVOVPN_APP_MAIN void KivoVpnAppMain(const KivoVpnAppContext* context) {
  // Another engine's context may be laid out differently: nothing of it is read.
  if (context == nullptr || context->abi_version != kivovpn::engine::kAppModuleAbiVersion) return;
  try {
    kivovpn::app::Start(*context);
  } catch (...) {
    // Only the trace itself can fail here, and nothing is left to tell.
  }
}
