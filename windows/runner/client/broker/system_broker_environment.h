// The broker environment of the running desktop client on this machine: the service manager, the
// endpoint record and pipes of the machine root, the signatures of the programs beside the
// client, its native diagnostic files, the elevated starts and the portable bootstrap.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "windows/runner/client/broker/broker_environment.h"
#include "windows/runner/client/broker/pipe_server_check.h"
#include "windows/runner/common/integrity/signature_verifier.h"
#include "windows/runner/common/native_diagnostics/native_diagnostics.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/ipc/elevated_launcher.h"

namespace kivovpn::client::broker {

using InstallationModeSource = std::function<InstallationModeResult()>;

// The machine's own detection, with the reason it left in the thread's last error.
InstallationModeResult MachineInstallationMode();

// The switches the client starts kivovpn-service with.
inline constexpr std::string_view kInstallServiceSwitch = "--kivovpn-install-service";
inline constexpr std::string_view kPrivilegedBrokerSwitch = "--kivovpn-privileged-broker";

// How long opening a pipe waits for its server to take the client.
inline constexpr uint64_t kPipeOpenTimeoutMs = 1'000;

class SystemBrokerEnvironment : public BrokerEnvironment {
 public:
  // `system_supported` is the portable bootstrap's gate on the system's version.
  SystemBrokerEnvironment(platform::SystemPaths paths, const platform::Clock& clock,
                          platform::Sleeper& sleeper, platform::ElevatedLauncher& launcher,
                          InstallationModeSource installation_mode,
                          std::function<bool()> system_supported);

  const platform::Clock& clock() const override { return clock_; }
  bool Pause(platform::WaitHandle abort, uint64_t ms) override;
  InstallationModeResult DetectInstallationMode() override { return installation_mode_(); }
  BrokerServiceState QueryBrokerService(uint32_t& error) override;
  std::unique_ptr<platform::PipeEnd> OpenServicePipe(uint32_t service_pid,
                                                     uint32_t& error) override;
  std::unique_ptr<platform::PipeEnd> OpenStartedBrokerPipe(
      const BrokerProcess& broker, const std::filesystem::path& expected_image,
      uint32_t& error) override;
  bool IsUnsignedBuild() override;
  std::unique_ptr<BrokerProcess> StartPrivilegedBroker(platform::WaitHandle shutdown,
                                                       bool& installation_refused,
                                                       uint32_t& error) override;
  std::unique_ptr<BrokerProcess> InstallServiceElevated(platform::WaitHandle shutdown,
                                                        bool& installation_refused,
                                                        uint32_t& error) override;
  std::unique_ptr<BrokerProcess> BootstrapPortableRuntime(platform::WaitHandle shutdown,
                                                          std::filesystem::path& expected_image,
                                                          uint32_t& error) override;
  void AppendNativeLogLine(std::string_view area, std::string_view event,
                           std::string_view code) override;
  void WriteNativeLastError(std::string_view text) override;

 private:
  // The pipe of the published endpoint when `server_pid` publishes it, with what the kernel says
  // of its server (`server` holds the process `end` points at).
  std::unique_ptr<platform::PipeConnection> OpenPublishedPipe(
      uint32_t server_pid, std::unique_ptr<platform::ProcessRef>& server, PipeServerEnd& end,
      uint32_t& error);
  // kivovpn-service beside the client, when its folder passes the install-location check.
  std::optional<std::filesystem::path> TrustedServiceProgram(bool& installation_refused,
                                                             uint32_t& error);

  platform::SystemPaths paths_;
  const platform::Clock& clock_;
  platform::Sleeper& sleeper_;
  platform::ElevatedLauncher& launcher_;
  InstallationModeSource installation_mode_;
  std::function<bool()> system_supported_;
  native_diagnostics::NativeDiagnostics diagnostics_;
  integrity::SignatureVerifier signatures_;
};

}  // namespace kivovpn::client::broker
