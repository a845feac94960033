#include "app/ui/paint/painted_item_types.h"

#include <QQmlEngine>
#include <mutex>

#include "app/ui/paint/country_flag_painter.h"
#include "app/ui/paint/kivo_emblem.h"
#include "app/ui/paint/tunnel_network_painter.h"

namespace kivovpn::app::ui {

void RegisterPaintedItems() {
  // QML's type registry is process-wide: the types go in once, whatever the number of engines.
  static std::once_flag registered;
  std::call_once(registered, [] {
    qmlRegisterType<KivoEmblem>(kPaintedItemsUri, 1, 0, "KivoEmblem");
    qmlRegisterType<CountryFlagPainter>(kPaintedItemsUri, 1, 0, "CountryFlagPainter");
    qmlRegisterType<TunnelNetworkPainter>(kPaintedItemsUri, 1, 0, "TunnelNetworkPainter");
  });
}

}  // namespace kivovpn::app::ui
