/*
 * Turns a route description into a pair of actions, one that creates the route and one that
 * removes it, and runs them. Both share one OwnedRoute, whose flags carry what the create step
 * learned over to the remove step. Creation goes through a command if one was given and through
 * the netlink layer otherwise; removal uses the netlink layer in both cases. A route found in
 * place beforehand leaves the flags unset, which is what keeps removal away from it.
 */
#include "windows/runner/service/network/owned_route.h"

#include <limits>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/service/network/canonical_prefix.h"
#include "windows/runner/service/network/command_control.h"
#include "windows/runner/service/network/run_network_command.h"

namespace kivovpn::network {
namespace {

constexpr char kInvalidRouteTuple[] = "invalid Windows route tuple";

bool IsGone(uint32_t inspection) {
  return inspection == platform::kErrorFileNotFound || inspection == platform::kErrorNotFound;
}

// One netlink call in the calling thread's namespace; the error of the connection when none.
template <typename Call>
uint32_t OnInterfaces(Call call) {
  uint32_t error = platform::kErrorSuccess;
  auto interfaces = platform::NetworkInterfaces::Open(error);
  return interfaces ? call(*interfaces) : error;
}

// 0 when the route is there, 1168 when not, else the error.
uint32_t Inspect(const platform::NetworkRoute& row) {
  return OnInterfaces([&](platform::NetworkInterfaces& i) { return i.InspectRoute(row); });
}

}  // namespace

// A route still present keeps its mark, so a later removal asks again. The created flag is not
// touched: a route found gone was never marked as made by an uncertain command, and removal then
// has nothing to delete.
uint32_t SettleUncertainRoute(OwnedRoute& route, uint32_t inspection) {
  if (!route.uncertain) return platform::kErrorSuccess;
  if (IsGone(inspection)) {
    route.uncertain = false;
    return platform::kErrorSuccess;
  }
  return inspection == platform::kErrorSuccess ? kErrorRetry : inspection;
}

std::string OwnedRouteAction::ToString() const {
  return step_ == OwnedRouteStep::kCreate ? "Create owned VPN route" : "Remove owned VPN route";
}

ActionResult OwnedRouteAction::Execute(std::ostream& log) {
  // Checked before anything is inspected or changed, so a cancelled action leaves the route and
  // its flags as they were.
  if (IsNetworkCommandCancelled()) return ActionFailure{"route action cancelled"};
  OwnedRoute& route = *route_;
  uint32_t outcome = platform::kErrorSuccess;
  if (step_ == OwnedRouteStep::kCreate && route.command) {
    // The command's exit code alone cannot tell whose route it is, so the route is looked up
    // first. Just a definite "not found" lets the command run.
    const uint32_t before = Inspect(route.row);
    if (before == platform::kErrorSuccess) return std::nullopt;  // there already: not ours
    if (!IsGone(before)) {
      RecordNetworkFailure(NetworkCommandKind::kRouteLookup, before);
      return ActionFailure{"cannot inspect Windows route before creation"};
    }
    // Recording is turned off for the run because the cases below record the failure themselves,
    // under the route-add kind.
    const CommandResult result = RunNetworkCommand(*route.command, FailureRecording::kOff);
    switch (result.outcome) {
      case CommandOutcome::kSucceeded:
        // Ownership is set before the check that follows: if that inspection fails, the action
        // reports an error but removal will still delete the route.
        route.created = true;
        route.uncertain = false;
        outcome = Inspect(route.row);
        break;
      case CommandOutcome::kExitedWithError:
        // Made meanwhile by someone else: there, but not ours.
        if (Inspect(route.row) == platform::kErrorSuccess) return std::nullopt;
        RecordNetworkFailure(NetworkCommandKind::kCommandRouteAdd, result.exit_code);
        return ActionFailure{result.message};
      case CommandOutcome::kFailedToRun:
        RecordNetworkFailure(NetworkCommandKind::kCommandRouteAdd, platform::kErrorGenFailure);
        // The command may have added the route before it was stopped. The mark is cleared at once
        // if the route is not there; the returned code is dropped because the action fails either
        // way.
        route.uncertain = true;
        SettleUncertainRoute(route, Inspect(route.row));
        return ActionFailure{result.message};
    }
  } else if (step_ == OwnedRouteStep::kCreate) {
    // Running the create step again after it succeeded does nothing.
    if (!route.created) {
      outcome =
          OnInterfaces([&](platform::NetworkInterfaces& i) { return i.CreateRoute(route.row); });
      if (outcome == platform::kErrorSuccess) {
        route.created = true;
      } else if (outcome == platform::kErrorObjectAlreadyExists) {
        outcome = platform::kErrorSuccess;  // there before: never ours to remove
      }
    }
  } else {
    // If the doubtful route is still present this gives 1237, the delete below is skipped and the
    // action fails, rather than removing a route that may belong to someone else.
    if (route.uncertain) outcome = SettleUncertainRoute(route, Inspect(route.row));
    if (outcome == platform::kErrorSuccess && route.created) {
      outcome =
          OnInterfaces([&](platform::NetworkInterfaces& i) { return i.DeleteRoute(route.row); });
      // A route that vanished on its own counts as removed, so the flag is cleared and a repeated
      // removal succeeds without a call.
      if (outcome == platform::kErrorSuccess || IsGone(outcome)) {
        route.created = false;
        outcome = platform::kErrorSuccess;
      }
    }
  }
  log << ToString() << "\n";
  if (outcome == platform::kErrorSuccess) return std::nullopt;
  RecordNetworkFailure(step_ == OwnedRouteStep::kCreate ? NetworkCommandKind::kRouteCreate
                                                        : NetworkCommandKind::kRouteRemove,
                       outcome);
  return ActionFailure{"Windows route action failed: " + std::to_string(outcome)};
}

// All checks come before the two Add calls, so an invalid tuple leaves both lists unchanged. The
// command is not compared with the other arguments: it must add this same route, since inspection
// and removal go by the row built here.
ActionResult AddOwnedRoute(ActionList& create, ActionList& remove, std::string_view destination,
                           uint32_t prefix_length, uint32_t interface_index,
                           std::string_view next_hop, int64_t metric,
                           std::optional<NetworkCommand> command) {
  const ActionFailure invalid{kInvalidRouteTuple};
  if (interface_index == 0 || interface_index == std::numeric_limits<uint32_t>::max() ||
      destination.find('\0') != std::string_view::npos ||
      next_hop.find('\0') != std::string_view::npos ||
      metric > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
    return invalid;
  }
  const platform::IpFamily family = destination.find(':') != std::string_view::npos
                                        ? platform::IpFamily::kIpv6
                                        : platform::IpFamily::kIpv4;
  // Must precede the narrowing to uint8_t below, where a length of 280 would turn into 24.
  if (prefix_length > MaxPrefixLength(family)) return invalid;
  const auto address = ParseAddressInFamily(destination, family);
  if (!address) return invalid;
  platform::NetworkRoute row;
  row.next_hop.family = family;
  if (!next_hop.empty()) {
    // The hop is parsed in the destination's family, so an IPv4 route with an IPv6 next hop is
    // refused.
    const auto hop = ParseAddressInFamily(next_hop, family);
    if (!hop) return invalid;
    row.next_hop = *hop;
  }
  row.destination =
      ClearHostBits(platform::IpPrefix{*address, static_cast<uint8_t>(prefix_length)});
  row.interface_index = interface_index;
  // A route without a metric of its own takes the system's default, as the kernel lists it; the
  // kernel gives an IPv6 route asking for 0 its default as well.
  const bool system_default = metric < 0 || (metric == 0 && family == platform::IpFamily::kIpv6);
  // For example, -1 gives 0 for IPv4 and 1024 for IPv6, 0 gives 0 and 1024, and 50 stays 50 for
  // both.
  row.metric = !system_default                       ? static_cast<uint32_t>(metric)
               : family == platform::IpFamily::kIpv6 ? kDefaultIpv6RouteMetric
                                                     : kDefaultIpv4RouteMetric;
  auto route = std::make_shared<OwnedRoute>();
  route->row = row;
  route->command = std::move(command);
  create.Add(std::make_shared<OwnedRouteAction>(route, OwnedRouteStep::kCreate));
  remove.Add(std::make_shared<OwnedRouteAction>(route, OwnedRouteStep::kRemove));
  return std::nullopt;
}

}  // namespace kivovpn::network
