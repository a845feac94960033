// The runtime launcher's side of the hand-off, as tests need it until the real launcher exists:
// lease in state 1, control 129, wait for the stop, lease in state 2. No service manager here.
#pragma once

#include <cstdint>
#include <functional>

#include "windows/runner/common/handoff/lease_journal.h"
#include "windows/runner/common/integrity/hex_id.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::handoff::testing {

inline constexpr uint32_t kHandoffControl = 129;
inline constexpr uint64_t kHandoffPollMs = 50;
inline constexpr uint64_t kHandoffWaitMs = 12000;

struct ServiceStatusView {
  bool stopped = false;
  uint32_t process_id = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_exit_code = 0;
};

// The launcher's view of the service and the desktop client.
struct LauncherPeers {
  std::function<uint32_t(uint32_t control)> send_control;  // the handler's answer
  std::function<ServiceStatusView()> query_status;
  std::function<bool()> client_running;
};

class ServiceHandoff {
 public:
  // `request` holds the identities, the command line and the executable's identity; the lease id
  // and state are the launcher's. 0, 183, 1223, 170, 50, 1066 as the launcher answers.
  static uint32_t Begin(const platform::SystemPaths& paths, const platform::Clock& clock,
                        platform::Sleeper& sleeper, kivovpn_handoff::PortableServiceLease request,
                        const LauncherPeers& peers) {
    request.lease_id = integrity::NewRandomHexId();
    request.state = kivovpn_handoff::LeaseState::kRequested;
    uint32_t code = 0;
    if (!kivovpn_handoff::CreatePortableServiceLease(paths, clock, sleeper, request, &code)) {
      return code;
    }
    peers.send_control(kHandoffControl);
    const uint64_t start = clock.NowMs();
    ServiceStatusView status;
    for (;;) {
      if (!peers.client_running()) return platform::kErrorCancelled;
      status = peers.query_status();
      if (status.stopped && status.process_id == 0) break;
      if (clock.NowMs() - start >= kHandoffWaitMs) return platform::kErrorBusy;
      sleeper.SleepMs(kHandoffPollMs);
    }
    kivovpn_handoff::LeaseJournal journal(paths, clock, sleeper);
    kivovpn_handoff::LeaseLock lock;
    kivovpn_handoff::PortableServiceLease lease;
    if (!journal.Open(false, nullptr) || !journal.Lock(lock, nullptr) ||
        !journal.Read(lease, nullptr) || !lease.present ||
        lease.state != kivovpn_handoff::LeaseState::kReleased) {
      return platform::kErrorNotSupported;
    }
    if (status.win32_exit_code != 0 || status.service_exit_code != 0) {
      return platform::kErrorServiceSpecificError;
    }
    return platform::kErrorSuccess;
  }
};

}  // namespace kivovpn::handoff::testing
