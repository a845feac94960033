// The module's entry point. The engine calls it once, on the UI thread, with the channels'
// messenger, its QML engine and the root item the module draws into.
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QUrl>
#include <exception>
#include <memory>

#include "app/runtime/app_runtime.h"
#include "app/runtime/diagnostic_log.h"
#include "app/runtime/failure.h"
#include "app/runtime/module_start.h"
#include "app/ui/app_look.h"
#include "windows/runner/engine/public/app_module_abi.h"

namespace kivovpn::app {
namespace {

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

void LayScreens(const KivoVpnAppContext& context, AppRuntime& runtime) {
  // Before the first component loads: the root item already takes the look.
  new ui::AppLook(
      *context.qml_engine,
      [](std::exception_ptr failure) {
        DiagnosticLog::RecordFailure("texts", std::move(failure), "failed");
      },
      &runtime);
  // From here the engine's root item owns it.
  LayRootItem(*context.qml_engine, *context.root_item).release();
}

}  // namespace
}  // namespace kivovpn::app

KIVOVPN_APP_MAIN void KivoVpnAppMain(const KivoVpnAppContext* context) {
  kivovpn::app::RunModuleEntry(context, kivovpn::app::LayScreens);
}
