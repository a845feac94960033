/*
 * Asks the process list, the filter engine, the network interfaces and the registry in turn
 * whether anything is live, and lets the name rules decide which findings count. Each check stops
 * at its first finding and shares no state with the others. A query that fails gives its own error
 * instead of 0, so an unreadable state does not pass for a quiet one.
 */
#include "windows/runner/update/runtime/network_recovery/recovery_preconditions.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "windows/runner/update/runtime/network_recovery/recovery_names.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/service/network/nrpt_policy_keys.h"

namespace kivovpn::recovery {
namespace {

// True when `folder` is `root` or lies below it (paths compared as they are written).
bool IsAtOrBelow(const std::filesystem::path& folder, const std::filesystem::path& root) {
  const std::string inner = folder.lexically_normal().native();
  // lexically_normal keeps a trailing slash, so it is taken off the root; a root of "/" alone
  // stays as it is.
  std::string outer = root.lexically_normal().native();
  while (outer.size() > 1 && outer.back() == '/') outer.pop_back();
  // A common prefix is not enough: "/opt/app2" starts with "/opt/app", but the next character is
  // '2' and not a slash. The root "/" needs its own case because the character after it already
  // belongs to a folder name.
  return inner == outer || (inner.starts_with(outer) && inner.size() > outer.size() &&
                            (outer == "/" || inner[outer.size()] == '/'));
}

// A rule's statements that match sockets by the client's group. nft lists the group by its path
// below the cgroup mount, which may begin with the mount's own folder: the name ends the path.
bool MatchesProgramGroup(std::string_view expression, std::string_view client_group) {
  // An empty group would leave a bare quote as the ending to search for, which says nothing about
  // the client.
  if (client_group.empty() || expression.find("\"cgroupv2\"") == std::string_view::npos) {
    return false;
  }
  // The closing quote ties the group to the end of the path. For a group "app", "x/app" matches,
  // while "x/app2" lacks the ending and "x/myapp" fails the test of the character before it.
  const std::string ending = std::string(client_group) + "\"";
  for (size_t at = expression.find(ending); at != std::string_view::npos;
       at = expression.find(ending, at + 1)) {
    if (at > 0 && (expression[at - 1] == '"' || expression[at - 1] == '/')) return true;
  }
  return false;
}

}  // namespace

uint32_t CheckNoVpnProcesses(const std::filesystem::path& launcher_folder,
                             const std::vector<platform::ProcessSnapshotEntry>& processes) {
  for (const platform::ProcessSnapshotEntry& process : processes) {
    // Decided by name alone, before anything is opened, since the folder does not matter for the
    // service.
    if (IsServiceProgramName(process.name)) return platform::kErrorBusy;
    if (!IsVpnEngineName(process.name)) continue;
    uint32_t error = platform::kErrorSuccess;
    const auto opened = platform::ProcessRef::Open(process.pid, error);
    if (!opened) {
      if (error == platform::kErrorInvalidParameter) continue;  // it has gone
      return error;
    }
    // The process can also end between the open and this query, so a missing path is an error only
    // while it is still alive.
    const auto image = opened->ImagePath();
    if (!image) {
      if (!opened->IsAlive()) continue;
      error = platform::GetLastError();
      // Returning a last error of 0 here would read as a passed check, so it becomes access
      // denied.
      return error != platform::kErrorSuccess ? error : platform::kErrorAccessDenied;
    }
    if (IsAtOrBelow(image->parent_path(), launcher_folder)) return platform::kErrorBusy;
  }
  return platform::kErrorSuccess;
}

uint32_t CheckNoLiveFilters(platform::FilterEngine& engine, std::string_view client_group) {
  std::vector<uint32_t> holders;
  // Permit holders are asked for first: one entry is enough to refuse, whatever the names of the
  // other objects are.
  if (const uint32_t error = engine.ListPermitHolders(holders)) return error;
  if (!holders.empty()) return platform::kErrorBusy;
  std::vector<platform::ForeignFilterObject> objects;
  if (const uint32_t error = engine.ListForeignObjects(objects)) return error;
  for (const platform::ForeignFilterObject& object : objects) {
    if (ObjectNameMatches(object.table) || ObjectNameMatches(object.chain) ||
        ObjectNameMatches(object.comment) || MatchesProgramGroup(object.expression, client_group)) {
      return platform::kErrorBusy;
    }
  }
  return platform::kErrorSuccess;
}

uint32_t CheckNoVpnAdapterRoutes(platform::NetworkInterfaces& interfaces) {
  std::vector<platform::NetworkLink> links;
  std::vector<platform::UnicastAddress> addresses;
  std::vector<platform::NetworkRoute> routes;
  if (const uint32_t error = interfaces.ListRoutes(routes)) return error;
  if (const uint32_t error = interfaces.ListLinks(links)) return error;
  if (const uint32_t error = interfaces.ListUnicastAddresses(addresses)) return error;
  // Interface indexes join the three lists: an address or a route marks its link as in use, and a
  // link that is down or has neither is passed over whatever its name.
  std::set<uint32_t> in_use;
  for (const auto& address : addresses) in_use.insert(address.interface_index);
  for (const auto& route : routes) in_use.insert(route.interface_index);
  for (const platform::NetworkLink& link : links) {
    if (!link.operationally_up || !in_use.contains(link.index)) continue;
    if (AdapterNameMatches(link.name)) return platform::kErrorBusy;
  }
  return platform::kErrorSuccess;
}

uint32_t CheckNoNrptRules(const platform::RegistryHive& machine) {
  for (const std::string_view path :
       {network::kNrptGroupPolicyKeyPath, network::kNrptLocalKeyPath}) {
    platform::RegistryKey key;
    const uint32_t opened = machine.OpenKey(path, key);
    // A missing key moves on to the next path instead of ending the check, so rules under the
    // local key are found even without a group policy key.
    if (opened == platform::kErrorFileNotFound || opened == platform::kErrorPathNotFound) continue;
    if (opened != platform::kErrorSuccess) return opened;
    std::vector<std::string> names;
    if (const uint32_t error = key.EnumerateSubkeys(names)) return error;
    if (std::any_of(names.begin(), names.end(), DnsRuleNameMatches)) return platform::kErrorBusy;
  }
  return platform::kErrorSuccess;
}

}  // namespace kivovpn::recovery
