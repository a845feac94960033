// What must hold before network recovery may remove the product's filters: nothing of the product
// or of its VPN engines is live. Each check answers 0, 170 when it found something live, or the
// error of the query that failed; it never changes anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "windows/runner/platform/ipc/process_snapshot.h"
#include "windows/runner/platform/network/filter_engine.h"
#include "windows/runner/platform/network/network_interfaces.h"
#include "windows/runner/platform/registry/registry.h"

namespace kivovpn::recovery {

// The product's service anywhere, or an OpenVPN or WireGuard engine whose program lies in the
// launcher's folder or below it. A process that ended meanwhile is passed over.
uint32_t CheckNoVpnProcesses(const std::filesystem::path& launcher_folder,
                             const std::vector<platform::ProcessSnapshotEntry>& processes);

// Any process's permit table, or any filter object outside the product's own tables (table, chain
// or rule) whose name passes ObjectNameMatches, or a rule that matches sockets of the client's
// program group (`client_group`, as SystemPaths::ClientProgramGroup names it).
uint32_t CheckNoLiveFilters(platform::FilterEngine& engine, std::string_view client_group);

// A link that is up and has an address, or carries a route, under the product's adapter names.
uint32_t CheckNoVpnAdapterRoutes(platform::NetworkInterfaces& interfaces);

// A DNS rule of the product or of an OpenVPN client under either policy key. A missing key passes.
uint32_t CheckNoNrptRules(const platform::RegistryHive& machine);

}  // namespace kivovpn::recovery
