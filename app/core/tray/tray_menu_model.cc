/*
 * Turns a snapshot of the controller's state into the tray's menu entries and tool tip. The label
 * functions choose source texts, and the two builders at the end translate them through the
 * strings they are given. The menu's status line and the tool tip take the same label, so they
 * agree for the same state.
 */
#include "app/core/tray/tray_menu_model.h"

#include "app/core/controller_texts.h"

namespace kivovpn::app {

// Order matters: a pending verification outranks a missing initialization, and both hide the
// status. An uninitialized state still holding kDisconnected therefore reads as checking, not as
// disconnected.
const char* TrayStatusLabel(const TrayMenuState& state) {
  if (state.runtime_verification_pending) return kTrayStatusUnknownText;
  if (!state.initialized) return kTrayStatusCheckingText;
  switch (state.status) {
    case VpnStatus::kDisconnected:
      return kTrayStatusDisconnectedText;
    case VpnStatus::kPreparing:
      return kTrayStatusPreparingText;
    case VpnStatus::kConnecting:
      return kTrayStatusConnectingText;
    case VpnStatus::kConnected:
      return kTrayStatusConnectedText;
    case VpnStatus::kDisconnecting:
      return kTrayStatusDisconnectingText;
    case VpnStatus::kBlocked:
      return kTrayStatusBlockedText;
    case VpnStatus::kError:
      return kTrayStatusErrorText;
  }
  // Reached only by a value outside the enumerators.
  return kTrayStatusUnknownText;
}

// The first match wins: a tunnel that needs an explicit disconnect offers it even when nobody is
// signed in.
const char* TrayConnectionLabel(const TrayMenuState& state) {
  if (state.runtime_verification_pending) return kTrayRetryText;
  if (state.requires_explicit_disconnect) return kTrayDisconnectText;
  if (state.signed_in) return kTrayQuickConnectText;
  return kTraySignInText;
}

bool TrayConnectionEnabled(const TrayMenuState& state) {
  return !state.busy && !state.runtime_owned_by_another_user;
}

std::vector<TrayMenuEntry> TrayMenuEntries(const TrayMenuState& state, const AppStrings& strings) {
  using Type = TrayMenuEntry::Type;
  const auto text = [&strings](const char* source) { return strings.Text(source).toStdString(); };
  // The flag at the end is "disabled", hence the negation: a busy controller gives item 4 true.
  // The status line is disabled because it is only read.
  return {
      {1, kTrayOpenKey, Type::kNormal, text(kTrayOpenText), false},
      {2, "", Type::kNormal, text(TrayStatusLabel(state)), true},
      {3, "", Type::kSeparator, "", true},
      {4, kTrayConnectionKey, Type::kNormal, text(TrayConnectionLabel(state)),
       !TrayConnectionEnabled(state)},
      {5, kTrayLocationsKey, Type::kNormal, text(kTrayLocationsText), false},
      {6, kTraySettingsKey, Type::kNormal, text(kTraySettingsText), false},
      {7, kTrayHelpKey, Type::kNormal, text(kTrayHelpText), false},
      {8, "", Type::kSeparator, "", true},
      {9, kTrayQuitKey, Type::kNormal, text(kTrayQuitText), false},
  };
}

std::string TrayToolTip(const TrayMenuState& state, const AppStrings& strings) {
  return "KivoVPN — " + strings.Text(TrayStatusLabel(state)).toStdString();
}

}  // namespace kivovpn::app
