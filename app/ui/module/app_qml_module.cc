#include "app/ui/module/app_qml_module.h"

#include <qcoroqml.h>

#include <mutex>

// Written by the type registrar for the module's backing library.
void qml_register_types_KivoVpn_App();

namespace kivovpn::app::ui {

void RegisterAppQmlModule() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    // The operations hand QML their results as QCoro's tasks, awaited there with `then`.
    QCoro::Qml::registerTypes();
    qml_register_types_KivoVpn_App();
  });
}

}  // namespace kivovpn::app::ui
