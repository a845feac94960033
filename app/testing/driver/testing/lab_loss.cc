/*
 * Breaks a running lab tunnel on purpose and records when traffic flows again. PeerLink must go
 * down before it can come up, because taking the link down is what stores the device and gateway
 * needed to restore it. The process helpers ask the service manager for the tunnel's process and
 * kill it. TunnelPinger runs beside both on its own thread, adding answered echoes to a list that
 * its query methods search under the same mutex.
 */
#include "app/testing/driver/testing/lab_loss.h"

#include <signal.h>

#include <memory>
#include <regex>
#include <utility>

#include "windows/runner/common/runtime/service_names.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/testing/lab_ping.h"
#include "windows/runner/platform/network/testing/namespace_links.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/services/service_manager.h"
#include "windows/runner/service/wireguard/testing/wireguard_peer.h"

namespace kivovpn::app::driver::testing {
namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A veth end drops what it is given until it reports its carrier.
constexpr std::chrono::seconds kLinkUpBound{5};

}  // namespace

::testing::AssertionResult PeerLink::Down() {
  // Read while the link is still up: the gateway can no longer be looked up once the route has
  // gone with the link.
  std::string route;
  if (platform::IpInNamespace(lab_.server(), {"-o", "route", "show", "default"}, &route) !=
      platform::kErrorSuccess) {
    return ::testing::AssertionFailure() << "no route in the server namespace: " << route;
  }
  std::smatch match;
  if (!std::regex_search(route, match, std::regex("via (\\S+) dev (\\S+)"))) {
    return ::testing::AssertionFailure() << "no default route in the server namespace: " << route;
  }
  gateway_ = match[1].str();
  device_ = match[2].str();
  std::string out;
  if (platform::IpInNamespace(lab_.server(), {"link", "set", "dev", device_, "down"}, &out) !=
      platform::kErrorSuccess) {
    return ::testing::AssertionFailure() << "cannot take " << device_ << " down: " << out;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult PeerLink::Up() {
  if (device_.empty()) return ::testing::AssertionFailure() << "the link was never taken down";
  std::string out;
  if (platform::IpInNamespace(lab_.server(), {"link", "set", "dev", device_, "up"}, &out) !=
      platform::kErrorSuccess) {
    return ::testing::AssertionFailure() << "cannot bring " << device_ << " up: " << out;
  }
  // The command returns before the carrier is there, so the state is polled, at most about 250
  // times (5 s at 20 ms).
  const Steady::time_point until = Steady::now() + kLinkUpBound;
  bool carrier = false;
  while (!carrier && Steady::now() < until) {
    // The result code is not looked at: only the printed text decides, and both marks must be in
    // it.
    platform::IpInNamespace(lab_.server(), {"-o", "link", "show", "dev", device_}, &out);
    carrier =
        out.find("LOWER_UP") != std::string::npos && out.find("state UP") != std::string::npos;
    if (!carrier) std::this_thread::sleep_for(20ms);
  }
  if (!carrier) return ::testing::AssertionFailure() << device_ << " never came up: " << out;
  // "replace" also succeeds when a default route already exists, where "add" would fail.
  if (platform::IpInNamespace(lab_.server(),
                              {"route", "replace", "default", "via", gateway_, "dev", device_},
                              &out) != platform::kErrorSuccess) {
    return ::testing::AssertionFailure() << "cannot put the default route back: " << out;
  }
  return ::testing::AssertionSuccess();
}

// Each step that fails gives 0 too, so 0 can also mean that the service manager could not be
// asked.
uint32_t TunnelServiceProcessId(const host::testing::ServiceInNamespace& service) {
  std::unique_ptr<platform::ServiceManager> manager;
  if (platform::ServiceManager::Open(service.root().paths(), platform::kScManagerConnect,
                                     manager) != platform::kErrorSuccess) {
    return 0;
  }
  std::unique_ptr<platform::ServiceHandle> tunnel;
  if (manager->OpenService(runtime::kTunnelServiceName, platform::kServiceQueryStatus, tunnel) !=
      platform::kErrorSuccess) {
    return 0;
  }
  platform::ServiceStatus status;
  // A service still starting or stopping counts as not running, even if it already has a process.
  if (tunnel->QueryStatus(status) != platform::kErrorSuccess ||
      status.current_state != platform::kServiceRunning) {
    return 0;
  }
  return status.process_id;
}

::testing::AssertionResult EndTunnelServiceProcess(
    const host::testing::ServiceInNamespace& service) {
  const uint32_t process = TunnelServiceProcessId(service);
  // This check must come before the kill: process 0 would address the caller's whole process
  // group, the test included.
  if (process == 0) return ::testing::AssertionFailure() << "the tunnel service does not run";
  // Success means the signal was sent. The process may still be there for a moment afterwards.
  if (::kill(static_cast<pid_t>(process), SIGKILL) != 0) {
    return ::testing::AssertionFailure() << "cannot end the tunnel service's process " << process;
  }
  return ::testing::AssertionSuccess();
}

TunnelPinger::TunnelPinger(const platform::NetworkLab& lab, std::chrono::milliseconds each) {
  thread_ = std::thread([this, ns = lab.client(), each] {
    platform::RunInNamespaceThread(ns, [&] {
      while (!stop_) {
        const Steady::time_point sent = Steady::now();
        if (platform::LabPing(wireguard::testing::kPeerTunnelAddress, each) ==
            platform::kErrorSuccess) {
          // Both clocks are read before the lock is taken, so a reader holding the mutex does not
          // delay the recorded time.
          const Echo echo{Steady::now(), std::chrono::system_clock::now()};
          const std::lock_guard lock(mutex_);
          answers_.push_back(echo);
        } else if (Steady::now() - sent < 5ms) {
          // A refused send comes back at once: no busy loop.
          std::this_thread::sleep_for(5ms);
        }
      }
    });
  });
}

// The flag is looked at between echoes, so the join can wait for the echo under way, up to about
// `each`. It must finish before the members go, since the thread uses the mutex and the list.
TunnelPinger::~TunnelPinger() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// One thread appends in order and the steady clock never runs back, so the first match is the
// earliest. With answers at 100, 300 and 500 ms, asking from 301 gives 500 and asking from 501
// gives nothing.
std::optional<TunnelPinger::Echo> TunnelPinger::FirstAnsweredAfter(Steady::time_point from) const {
  const std::lock_guard lock(mutex_);
  for (const Echo& echo : answers_) {
    if (echo.steady >= from) return echo;
  }
  return std::nullopt;
}

// System time can be set back during a run; the result is then the first match in order of
// arrival, not necessarily the smallest time.
std::optional<TunnelPinger::Echo> TunnelPinger::FirstAnsweredAfter(
    std::chrono::system_clock::time_point from) const {
  const std::lock_guard lock(mutex_);
  for (const Echo& echo : answers_) {
    if (echo.system >= from) return echo;
  }
  return std::nullopt;
}

size_t TunnelPinger::answered() const {
  const std::lock_guard lock(mutex_);
  return answers_.size();
}

}  // namespace kivovpn::app::driver::testing
