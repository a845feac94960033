// The tray's context menu and tool tip as the controller's state makes them: the status label,
// the nine items in their fixed order (ids 1-9 by position) with their keys and enabled flags.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/model/connection_state_machine.h"
#include "app/texts/app_strings.h"

namespace kivovpn::app {

class AppController;

// The keys of the items that do something.
inline constexpr char kTrayOpenKey[] = "open";
inline constexpr char kTrayConnectionKey[] = "connection";
inline constexpr char kTrayLocationsKey[] = "locations";
inline constexpr char kTraySettingsKey[] = "settings";
inline constexpr char kTrayHelpKey[] = "help";
inline constexpr char kTrayQuitKey[] = "quit";

// What the menu reads of the controller.
struct TrayMenuState {
  bool runtime_verification_pending = false;
  bool initialized = false;
  VpnStatus status = VpnStatus::kDisconnected;
  bool requires_explicit_disconnect = false;
  bool signed_in = false;
  bool busy = false;
  bool runtime_owned_by_another_user = false;
};

TrayMenuState TrayMenuStateOf(const AppController& controller);

// The French source texts (catalogue keys) of the status label and the connection item.
const char* TrayStatusLabel(const TrayMenuState& state);
const char* TrayConnectionLabel(const TrayMenuState& state);
bool TrayConnectionEnabled(const TrayMenuState& state);

struct TrayMenuEntry {
  enum class Type { kNormal, kSeparator };
  int64_t id = 0;
  std::string key;  // empty when the item has none
  Type type = Type::kNormal;
  std::string label;  // translated; empty for a separator
  bool disabled = false;
};

std::vector<TrayMenuEntry> TrayMenuEntries(const TrayMenuState& state, const AppStrings& strings);

// "KivoVPN — " and the translated status label.
std::string TrayToolTip(const TrayMenuState& state, const AppStrings& strings);

// Before the first menu refresh.
inline constexpr char kTrayInitialToolTip[] = "KivoVPN";

}  // namespace kivovpn::app
