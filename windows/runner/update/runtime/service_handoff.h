// The launcher's side of the installed service's hand-off: the service is checked, asked through
// the lease and control 129 to step aside for a portable broker, and started again afterwards, only
// from the configuration and binary it had and only while no runtime holds the exclusive lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "windows/runner/common/handoff/lease_journal_interface.h"
#include "windows/runner/common/handoff/portable_service_lease.h"
#include "windows/runner/common/integrity/opened_file.h"
#include "windows/runner/common/integrity/runtime_version.h"
#include "windows/runner/common/runtime/install_directory_check.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/files/machine_lock.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/services/service_manager.h"

namespace kivovpn::runtime_launcher {

inline constexpr uint32_t kHandoffControl = 129;
inline constexpr uint64_t kHandoffPollMs = 50;
inline constexpr uint64_t kHandoffWaitMs = 12'000;
// The oldest installed service that understands the hand-off.
inline constexpr integrity::RuntimeVersion kMinHandoffServiceVersion{1, 0, 3};

// What the configuration check keeps: the service binary held open, the install folder's held
// entries and the configured command line.
struct InstalledServiceCheck {
  integrity::OpenedFile binary;
  runtime::InstallDirectoryCheck folder;
  std::string command_line;
};

using ServiceConfigCheck =
    std::function<uint32_t(platform::ServiceHandle& service, const integrity::OpenedFile& launcher,
                           InstalledServiceCheck& check)>;

// The configured command line of an own-process service running as LocalSystem; 1610 otherwise
// (also when the configuration cannot be read).
uint32_t QueryServiceBinaryPath(const platform::ServiceHandle& service, std::string& command_line);

// The installed service's command line is exactly `"<safe absolute path>" --kivovpn-vpn-service`
// with the service program in a trusted install folder (1610 otherwise); its binary is a product
// image of at least 1.0.3, x64, signed by the launcher's signer (50 otherwise).
uint32_t CheckInstalledServiceConfig(platform::ServiceHandle& service,
                                     const integrity::OpenedFile& launcher,
                                     InstalledServiceCheck& check,
                                     const platform::SystemPaths& paths);

class ServiceHandoff {
 public:
  // The journal, clock and sleeper must outlive the object; the clock paces every poll.
  ServiceHandoff(platform::SystemPaths paths, ServiceConfigCheck check,
                 kivovpn_handoff::LeaseJournalInterface& journal, const platform::Clock& clock,
                 platform::Sleeper& sleeper);
  ~ServiceHandoff() { Close(); }
  ServiceHandoff(const ServiceHandoff&) = delete;
  ServiceHandoff& operator=(const ServiceHandoff&) = delete;

  // Takes the service out of the way for `client`'s broker: 0 when it stopped for us (or there is
  // nothing to take), else the reason.
  uint32_t Begin(const integrity::OpenedFile& launcher, const platform::ProcessRef& client);
  // Names the broker in the lease.
  uint32_t RecordBroker(const platform::ProcessRef& broker);
  // Waits for the broker, then gives the service back or withdraws the request.
  uint32_t Finish();
  uint32_t RestoreService();
  uint32_t CheckServiceUnchanged();
  uint32_t RecoverStaleLease();
  void Close();

  bool ControlSent() const { return control_sent_; }
  const kivovpn_handoff::PortableServiceLease& Lease() const { return lease_; }

 private:
  uint32_t AcquireHandoffMutex();
  uint32_t WaitForStop(const platform::ProcessRef& client);
  uint32_t CheckRuntimeLockFree();
  bool OldServiceEnded() const { return !old_service_ || !old_service_->IsAlive(); }

  platform::SystemPaths paths_;
  ServiceConfigCheck check_config_;
  kivovpn_handoff::LeaseJournalInterface& journal_;
  const platform::Clock& clock_;
  platform::Sleeper& sleeper_;
  kivovpn_handoff::PortableServiceLease lease_;
  platform::MachineLock mutex_;
  InstalledServiceCheck installed_;
  std::unique_ptr<platform::ServiceManager> manager_;
  std::unique_ptr<platform::ServiceHandle> service_;
  std::unique_ptr<platform::ProcessRef> old_service_;
  std::unique_ptr<platform::ProcessRef> broker_;
  uint64_t deadline_ = 0;
  bool control_sent_ = false;
};

}  // namespace kivovpn::runtime_launcher
