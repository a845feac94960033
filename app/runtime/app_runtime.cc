#include "app/runtime/app_runtime.h"

#include <QQuickItem>

namespace kivovpn::app {

AppRuntime::AppRuntime(engine::BinaryMessenger& messenger, QQuickItem& root_item)
    : QObject(&root_item), channels_(messenger) {
  setObjectName(QStringLiteral("appRuntime"));
}

// The timers go before the channels, so no callback of theirs finds the channels gone.
AppRuntime::~AppRuntime() = default;

}  // namespace kivovpn::app
