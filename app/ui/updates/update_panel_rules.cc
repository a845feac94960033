/*
 * Turns the update controller's state into what the panel shows. The functions read their
 * arguments and constants and keep nothing, so they can be called in any order and tested without
 * a UI. The returned texts and icon names are views of string literals, which stay valid after the
 * call. The error box and the line under the buttons work as a pair: a message shown in the box
 * can silence the line.
 */
#include "app/ui/updates/update_panel_rules.h"

namespace kivovpn::app::ui {

UpdateStatusLine StatusLineOf(WindowsUpdateStatus status, bool requires_manual_installation,
                              bool portable) {
  using S = WindowsUpdateStatus;
  // Tested before the switch, so it wins over whatever status comes with it, even kError.
  if (requires_manual_installation) {
    return {"Une nouvelle version est disponible.", "info", UpdateTone::kSecondary};
  }
  switch (status) {
    case S::kIdle:
      return {"Recherchez une nouvelle version de KivoVPN.", "update", UpdateTone::kSecondary};
    case S::kChecking:
      return {"Recherche de mises à jour…", "search", UpdateTone::kSecondary};
    case S::kAvailable:
      return {"Une nouvelle version est disponible.", "new_releases", UpdateTone::kSecondary};
    case S::kNoUpdate:
      return {"Aucune mise à jour disponible.", "check_circle", UpdateTone::kSuccess};
    case S::kDownloading:
      return {"Téléchargement et vérification…", "file_download", UpdateTone::kSecondary};
    case S::kReady:
      return {"La mise à jour est prête.", "check_circle", UpdateTone::kSuccess};
    case S::kInstalling:
      return {"Préparation de l’installation…", "system_update", UpdateTone::kSecondary};
    case S::kLaunched:
      return {portable ? "Fermez KivoVPN pour terminer la mise à jour."
                       : "L’installateur est ouvert. Fermez KivoVPN pour continuer.",
              "system_update", UpdateTone::kSecondary};
    case S::kError:
      return {"Échec de la mise à jour", "error", UpdateTone::kError};
    case S::kUnsupported:
      return {"Cette mise à jour n’est pas compatible avec cet ordinateur.", "error",
              UpdateTone::kError};
    case S::kDisabledForTesting:
      return {"Mises à jour désactivées dans cette version de test.", "info",
              UpdateTone::kSecondary};
  }
  // Reached only by a value outside the enumerators, which an integer cast could produce; it reads
  // as idle.
  return {"Recherchez une nouvelle version de KivoVPN.", "update", UpdateTone::kSecondary};
}

UpdateErrorBox ErrorBoxOf(const UpdatePanelState& state) {
  if (!state.install_message.empty()) return UpdateErrorBox::kInstallMessage;
  if (state.has_failure && !state.requires_manual_installation) return UpdateErrorBox::kFailure;
  return UpdateErrorBox::kNone;
}

UpdateButtons ButtonsOf(const UpdatePanelState& state) {
  using S = WindowsUpdateStatus;
  if (state.status == S::kDisabledForTesting) return {};
  UpdateButtons buttons;
  buttons.check = {true, !state.busy && state.status != S::kLaunched};
  buttons.website = {state.requires_manual_installation, !state.busy};
  // After an error the download is offered again only if a release is known; kError without
  // has_release hides the button.
  buttons.download = {
      state.can_automatically_update &&
          (state.status == S::kAvailable || (state.status == S::kError && state.has_release)),
      true};
  buttons.install = {state.can_automatically_update && state.status == S::kReady,
                     state.may_install};
  // A hidden button is never left enabled: {false, true} becomes {false, false}, equal to a
  // default button.
  if (!buttons.website.shown) buttons.website.enabled = false;
  if (!buttons.download.shown) buttons.download.enabled = false;
  if (!buttons.install.shown) buttons.install.enabled = false;
  return buttons;
}

// A different install message, such as the one asking to close KivoVPN, leaves the line visible.
bool ShowsFinishVpnOperationLine(const UpdatePanelState& state) {
  return state.can_update && state.status == WindowsUpdateStatus::kReady && !state.may_install &&
         state.install_message != kFinishVpnOperationText;
}

}  // namespace kivovpn::app::ui
