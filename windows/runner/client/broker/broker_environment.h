// What finding and starting the broker asks of the machine, as narrow interfaces: the
// installation mode, the service's state, the two kinds of pipe opening with their server checks,
// the signatures, the elevated starts and the waits. The decision rules run on fakes of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "windows/runner/client/broker/installation_mode.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/wait_handle.h"
#include "windows/runner/platform/ipc/pipe.h"

namespace kivovpn::client::broker {

struct InstallationModeResult {
  InstallationMode mode = InstallationMode::kUnavailable;
  uint32_t error = 0;  // why it is unavailable
};

// The installed service as the service manager reports it.
struct BrokerServiceState {
  bool known = false;
  uint32_t process_id = 0;  // 0 when stopped or absent
  bool running = false;     // in the running state
};

// A process this client started (a broker, the service's installer), held, never by bare pid.
class BrokerProcess {
 public:
  virtual ~BrokerProcess() = default;
  virtual uint32_t Pid() const = 0;
  virtual bool HasEnded() const = 0;
  // Its exit code once it has ended and the code could be read.
  virtual std::optional<uint32_t> ExitCode() const = 0;
};

class BrokerEnvironment {
 public:
  virtual ~BrokerEnvironment() = default;

  virtual const platform::Clock& clock() const = 0;
  // Waits `ms` or until `abort` (may be invalid) is signalled; true when it was.
  virtual bool Pause(platform::WaitHandle abort, uint64_t ms) = 0;

  virtual InstallationModeResult DetectInstallationMode() = 0;
  // `error` holds why the state is not known (or 0).
  virtual BrokerServiceState QueryBrokerService(uint32_t& error) = 0;

  // The pipe the endpoint record names for the service process `service_pid`, opened and served
  // by that process (kErrorAccessDenied when another serves it).
  virtual std::unique_ptr<platform::PipeEnd> OpenServicePipe(uint32_t service_pid,
                                                             uint32_t& error) = 0;
  // The pipe of a broker this client started, served by it: its image is `expected_image` when
  // one is given (portable), else the unsigned kivovpn-service beside the client.
  virtual std::unique_ptr<platform::PipeEnd> OpenStartedBrokerPipe(
      const BrokerProcess& broker, const std::filesystem::path& expected_image,
      uint32_t& error) = 0;

  // Neither the client nor the service program beside it carries any signature.
  virtual bool IsUnsignedBuild() = 0;
  // `installation_refused` when the install folder fails its trust check. A `shutdown` (may be
  // invalid) signalled while the elevation prompt is open ends the prompt: kErrorCancelled.
  virtual std::unique_ptr<BrokerProcess> StartPrivilegedBroker(platform::WaitHandle shutdown,
                                                               bool& installation_refused,
                                                               uint32_t& error) = 0;
  virtual std::unique_ptr<BrokerProcess> InstallServiceElevated(platform::WaitHandle shutdown,
                                                                bool& installation_refused,
                                                                uint32_t& error) = 0;
  // The portable runtime's broker, with the image it must run in `expected_image`.
  virtual std::unique_ptr<BrokerProcess> BootstrapPortableRuntime(
      platform::WaitHandle shutdown, std::filesystem::path& expected_image, uint32_t& error) = 0;

  virtual void AppendNativeLogLine(std::string_view area, std::string_view event,
                                   std::string_view code) = 0;
  // Replaces the native last-error file.
  virtual void WriteNativeLastError(std::string_view text) = 0;
};

}  // namespace kivovpn::client::broker
