// The tunnel's loss in a ConnectWorld's lab, for the loss test and its benchmark: the peer's link
// in the server namespace taken down and brought back, the tunnel service's process ended, and
// echoes through the tunnel all along.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/host/tests/service_in_namespace.h"

namespace kivovpn::app::driver::testing {

// The server namespace's link to the internet namespace, the one its default route leaves by.
// Down, the peer can neither answer nor be reached; up again, its default route is put back (a
// link taken down loses the routes through it). Nothing to undo at the end: the lab goes whole.
class PeerLink {
 public:
  explicit PeerLink(const platform::NetworkLab& lab) : lab_(lab) {}

  ::testing::AssertionResult Down();
  ::testing::AssertionResult Up();

 private:
  const platform::NetworkLab& lab_;
  std::string device_;
  std::string gateway_;
};

// The process of the tunnel service (WireGuard's, run by the service manager); 0 when it does not
// run.
uint32_t TunnelServiceProcessId(const host::testing::ServiceInNamespace& service);
// Ends that process at once (SIGKILL), as a crash would.
::testing::AssertionResult EndTunnelServiceProcess(
    const host::testing::ServiceInNamespace& service);

// Echo requests from the client namespace to the peer's tunnel address, one after the other for as
// long as it lives; when each answered one came back (steady and system time). Stopped and joined
// when it goes.
class TunnelPinger {
 public:
  struct Echo {
    std::chrono::steady_clock::time_point steady;
    std::chrono::system_clock::time_point system;
  };

  // `each` bounds one echo's wait.
  TunnelPinger(const platform::NetworkLab& lab, std::chrono::milliseconds each);
  ~TunnelPinger();
  TunnelPinger(const TunnelPinger&) = delete;
  TunnelPinger& operator=(const TunnelPinger&) = delete;

  // The first echo answered at or after `from`.
  std::optional<Echo> FirstAnsweredAfter(std::chrono::steady_clock::time_point from) const;
  std::optional<Echo> FirstAnsweredAfter(std::chrono::system_clock::time_point from) const;
  size_t answered() const;

 private:
  std::atomic<bool> stop_ = false;
  mutable std::mutex mutex_;
  std::vector<Echo> answers_;
  std::thread thread_;
};

}  // namespace kivovpn::app::driver::testing
