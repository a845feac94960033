#include "app/runtime/app_runtime.h"

#include <QQuickItem>

namespace kivovpn::app {

AppRuntime::AppRuntime(engine::BinaryMessenger& messenger, QQuickItem& root_item)
    : QObject(&root_item), channels_(messenger) {
  setObjectName(QStringLiteral("appRuntime"));
}

// What the module made on the runtime goes first, the last made first, while the channels and
// timers it uses are still there; then the timers go before the channels, so no callback of
// theirs finds the channels gone.
AppRuntime::~AppRuntime() {
  while (!children().isEmpty()) delete children().constLast();
}

}  // namespace kivovpn::app
