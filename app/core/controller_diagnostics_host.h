// What the diagnostic runs read of the controller and ask of it: its session, its state, the
// stored token, the update channel's environment, the account service's locations and the
// clean-up repair as a connection command.
#pragma once

#include "app/diagnostics/runs/app_diagnostics.h"

namespace kivovpn::app {

class AppController;

class ControllerDiagnosticsHost final : public AppDiagnosticsHost {
 public:
  explicit ControllerDiagnosticsHost(AppController& controller) : controller_(controller) {}

  int64_t SessionEpoch() const override;
  std::optional<std::string> ProfileUserId() const override;
  bool IsSigningOut() const override;
  bool IsBusy() const override;
  bool DiagnosticHeldBack() const override;
  VpnStatus Status() const override;
  std::string ProtocolWord() const override;
  bool KillSwitch() const override;
  QCoro::Task<std::optional<platform::SecretBytes>> ReadToken() override;
  QCoro::Task<WindowsUpdateEnvironment> GetEnvironment() override;
  QCoro::Task<> ProbeApi() override;
  bool RuntimeOwnedByAnotherUser() const override;
  QCoro::Task<bool> RunCleanupRepair() override;
  // Only the diagnostics' own signal: the tray and the other screens have nothing to read again.
  void NotifyChanged() override;

 private:
  AppController& controller_;
};

}  // namespace kivovpn::app
