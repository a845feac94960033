// What the update panel shows for the update controller's state: the status line, the error box,
// the buttons (shown and enabled) and the line that asks to finish the VPN operation first.
#pragma once

#include <string_view>

#include "app/account/windows_update_models.h"

namespace kivovpn::app::ui {

enum class UpdateTone { kSecondary, kSuccess, kError };

struct UpdateStatusLine {
  std::string_view text;  // a French source text
  std::string_view icon;  // the icon font's name
  UpdateTone tone = UpdateTone::kSecondary;
  bool operator==(const UpdateStatusLine&) const = default;
};

// `portable`: the environment is known and its installation mode is portable.
UpdateStatusLine StatusLineOf(WindowsUpdateStatus status, bool requires_manual_installation,
                              bool portable);

// The panel's view of the controller and of its creator's inputs.
struct UpdatePanelState {
  WindowsUpdateStatus status = WindowsUpdateStatus::kIdle;
  bool busy = false;
  bool has_release = false;
  bool has_failure = false;
  bool can_update = false;
  bool can_automatically_update = false;
  bool requires_manual_installation = false;
  bool may_install = false;
  std::string_view install_message = {};  // empty for none
};

enum class UpdateErrorBox {
  kNone,
  kInstallMessage,  // the install message alone
  kFailure,         // the failure's sentence and its technical lines
};
UpdateErrorBox ErrorBoxOf(const UpdatePanelState& state);

struct UpdateButton {
  bool shown = false;
  bool enabled = false;
  bool operator==(const UpdateButton&) const = default;
};
struct UpdateButtons {
  UpdateButton check = {};
  UpdateButton website = {};
  UpdateButton download = {};
  UpdateButton install = {};
  bool operator==(const UpdateButtons&) const = default;
};
UpdateButtons ButtonsOf(const UpdatePanelState& state);

// The text of the line under the buttons while installing is not allowed.
inline constexpr std::string_view kFinishVpnOperationText =
    "Terminez l’opération VPN en cours avant de mettre à jour.";

// The line under the buttons. Left out while the error box already says the same, so the refusal
// is never read twice.
bool ShowsFinishVpnOperationLine(const UpdatePanelState& state);

}  // namespace kivovpn::app::ui
