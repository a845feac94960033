/*
 * Starts the broker blocked on a pipe and later either lets it through with one byte or kills it.
 * The launcher holds the write end, and the broker inherits the read end under a fixed number that
 * its environment also names. Until Resume succeeds, destroying the object ends the process.
 */
#include "windows/runner/update/runtime/gated_broker.h"

#include <array>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/file_replace.h"
#include "windows/runner/platform/ipc/anonymous_pipe.h"
#include "windows/runner/platform/ipc/start_gate.h"
#include "windows/runner/platform/services/service_manager.h"

namespace kivovpn::runtime_launcher {

std::vector<std::string> BuildBrokerEnvironment(const platform::SystemPaths& paths) {
  // The list starts from nothing, so the launcher's own variables are not copied into it.
  std::vector<std::string> environment = {std::string(platform::kServicePathEntry)};
  if (!paths.IsMachineRoot()) environment.push_back("KIVOVPN_ROOT=" + paths.Root().string());
  // With the gate at 3 the entry ends in "=3"; it must agree with the number the read end is
  // inherited under in Start.
  environment.push_back(std::string(platform::kStartGateVariable) + "=" +
                        std::to_string(kBrokerGateNumber));
  return environment;
}

std::vector<std::string> BrokerCommandLine(const std::filesystem::path& service,
                                           uint32_t client_pid) {
  return {service.string(), std::string(kPortableBrokerSwitch), std::to_string(client_pid)};
}

std::unique_ptr<GatedBroker> GatedBroker::Start(int program, std::span<const std::string> argv,
                                                std::span<const std::string> environment,
                                                const std::filesystem::path& folder,
                                                uint32_t& error) {
  // The read end stays local, so the launcher's copy goes when Start returns; on failure both ends
  // go.
  platform::UniqueHandle gate_read;
  platform::UniqueHandle gate_write;
  if ((error = platform::CreateAnonymousPipe(gate_read, gate_write))) return nullptr;
  const platform::InheritedHandle gate[] = {{gate_read.Get(), kBrokerGateNumber}};
  auto process = platform::StartBoundProgram(program, argv, environment, gate, folder, error);
  if (!process) return nullptr;
  return std::unique_ptr<GatedBroker>(new GatedBroker(std::move(process), std::move(gate_write)));
}

GatedBroker::~GatedBroker() {
  if (!resumed_) Terminate();
}

uint32_t GatedBroker::Resume() {
  const std::array<uint8_t, 1> word = {1};
  size_t written = 0;
  const uint32_t error = platform::FileReplace().Write(gate_, word, written);
  // Closed before the result is looked at, so after a failed write the broker meets the end of the
  // pipe instead of waiting on.
  gate_.Reset();
  if (error != platform::kErrorSuccess) return error;
  if (written != 1) return platform::kErrorWriteFault;
  // Set only once the byte is through; after any earlier return the destructor still terminates
  // the broker.
  resumed_ = true;
  return platform::kErrorSuccess;
}

void GatedBroker::Terminate() {
  gate_.Reset();
  platform::KillProcess(*process_);
  // Waits without limit, so the process has ended by the time this returns.
  process_->Wait(platform::kInfinite);
}

}  // namespace kivovpn::runtime_launcher
