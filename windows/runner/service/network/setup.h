// The OpenVPN engine's tunnel setup: turns the server's pushed settings into the list of steps
// that configure the tunnel adapter, its routes and DNS, and the list that undoes them.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "windows/runner/ovpn/client/tun_builder_capture.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/network/network_interfaces.h"
#include "windows/runner/service/network/action.h"
#include "windows/runner/service/network/network_command.h"
#include "windows/runner/service/network/nrpt_rule_writer.h"
#include "windows/runner/service/network/setup_timer.h"

namespace kivovpn::network {

inline constexpr uint32_t kNoVpnInterface = std::numeric_limits<uint32_t>::max();
// How long after the configuration the leftover default route through the tunnel gateway goes.
inline constexpr uint64_t kDelayedRouteStepMs = 5000;

enum class LocalDnsResolvers : uint8_t { kBlocked, kAllowed };

// Lives in a shared_ptr: the delayed route step keeps it alive until it has run.
class Setup : public std::enable_shared_from_this<Setup> {
 public:
  // `clock` times the configuration and the check, and sets the teardown's deadline.
  static std::shared_ptr<Setup> Create(platform::SystemPaths paths,
                                       std::shared_ptr<SetupTimer> timer,
                                       const platform::Clock& clock = platform::SystemClock()) {
    return std::shared_ptr<Setup>(new Setup(std::move(paths), std::move(timer), clock));
  }

  // Appends the adapter's configuration to `create` and its undoing to `remove`, and arms the
  // delayed route step. `interfaces` answers the gateway lookups and names the loopback
  // interface. A failure ("IPv4 routes pushed without IPv4 ifconfig", "redirect-gateway error:
  // cannot find gateway for bypass route", "no applicable DNS server config found", "invalid
  // Windows route tuple", ...) leaves the lists partly filled, to be discarded.
  ActionResult ConfigureAdapter(platform::NetworkInterfaces& interfaces,
                                const ovpn::TunBuilderCapture& pull,
                                const CommandInterface& adapter, ActionList& create,
                                ActionList& remove, std::ostream& log);

  // The teardown's part: the delayed step does not run once this returns.
  void CancelDelayedRouteStep() { timer_->Cancel(); }

  // Brings the tunnel up on `adapter`, the kernel's TUN interface standing for the ovpn-dco
  // adapter (so the engine opens no device here and the contract and postcondition checks always
  // apply): tears down what an earlier call left, checks the pushed settings against the bound
  // control's contract ("activation network contract mismatch", nothing changed), runs the
  // configuration with every step tried ("Windows network configuration failed") and checks the
  // result on the live system ("Windows network configuration postconditions failed"); both
  // failures undo the configuration first. "layer undefined" for anything but a layer-3 tunnel,
  // "invalid expected tunnel address", or ConfigureAdapter's own failure.
  ActionResult Establish(platform::NetworkInterfaces& interfaces,
                         const ovpn::TunBuilderCapture& pull, const CommandInterface& adapter,
                         std::ostream& log);
  // Undoes the configuration in cleanup mode, within the cleanup deadline; removals that fail go
  // to a deferred step of the bound control (dropped without one). Safe with nothing set up.
  void Destroy(std::ostream& log);

  void set_local_dns_resolvers(LocalDnsResolvers allowed) { local_dns_resolvers_ = allowed; }
  // 0: the current process.
  void set_rule_owner_pid(uint32_t pid) { rule_owner_pid_ = pid; }
  bool adapter_dns_added() const { return adapter_dns_added_; }
  bool nrpt_rule_added() const { return nrpt_rule_added_; }
  uint32_t vpn_interface_index() const { return vpn_interface_index_; }
  // The process the NRPT rule is named after.
  uint32_t rule_owner() const { return RuleOwner(); }
  const platform::SystemPaths& paths() const { return paths_; }

 private:
  Setup(platform::SystemPaths paths, std::shared_ptr<SetupTimer> timer,
        const platform::Clock& clock)
      : paths_(std::move(paths)), timer_(std::move(timer)), clock_(&clock) {}

  ActionResult ConfigureDnsFromDhcpOptions(const ovpn::TunBuilderCapture& pull,
                                           ActionList& create, ActionList& remove);
  ActionResult ConfigureDnsFromDnsOptions(const ovpn::TunBuilderCapture& pull, ActionList& create,
                                          ActionList& remove);
  ActionResult AddAdapterDnsServers(const std::vector<std::string>& servers,
                                    const ovpn::TunBuilderCapture& pull, ActionList& create,
                                    ActionList& remove);
  void AddNrptRule(std::vector<std::string> domains, std::vector<std::string> servers,
                   const ovpn::TunBuilderCapture& pull, NrptDnssec dnssec, ActionList& create,
                   ActionList& remove);
  void AddSearchDomain(const ovpn::TunBuilderCapture& pull, ActionList& create,
                       ActionList& remove);
  void AddDnsApply(ActionList& create, ActionList& remove);
  void AddDnsFlush(ActionList& create, ActionList& remove);
  void ArmDelayedRouteStep(std::shared_ptr<ActionList> step);
  uint32_t RuleOwner() const;

  platform::SystemPaths paths_;
  // The tunnel's device is the kernel's TUN interface standing for the ovpn-dco adapter: a
  // layer-3 device that starts with no routes of an earlier session, so there is neither a
  // layer-2 state nor a stale-route clearing step.
  uint32_t vpn_interface_index_ = kNoVpnInterface;
  std::shared_ptr<SetupTimer> timer_;
  const platform::Clock* clock_;
  CommandInterface adapter_;
  LocalDnsResolvers local_dns_resolvers_ = LocalDnsResolvers::kBlocked;
  bool adapter_dns_added_ = false;
  bool nrpt_rule_added_ = false;
  uint32_t rule_owner_pid_ = 0;
  // Armed before the configuration runs, so a half-done one is undone too.
  std::shared_ptr<ActionList> remove_;
};

}  // namespace kivovpn::network
