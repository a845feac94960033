// What network protection puts into the packet filter: the persistent set with its owner record,
// the per-process permits, their removal and the check that they are still in force. Every call
// runs under the protection mutex.
//
// Sessions on nftables: a persistent session is the list of rule ids one install added to the
// persistent table (provider and sublayer = that table; "exists and enabled" = present and not
// dormant); a dynamic session is the list of rules it added to the process's owner table, which
// the kernel drops with the process. One transaction is one FilterBatch commit: a refused batch
// leaves the previous set exactly as it was, and a new set replaces the old one inside one batch.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "windows/runner/platform/network/filter_engine.h"
#include "windows/runner/service/protection/filter_set.h"
#include "windows/runner/service/protection/filtering_failure.h"
#include "windows/runner/service/protection/filtering_owner_record.h"
#include "windows/runner/service/protection/network_protection_environment.h"

namespace kivovpn::protection {

using FilteringSession = uint64_t;
inline constexpr FilteringSession kNoSession = 0;

// The client program's file name beside the service, and the service's own (brokers only).
inline constexpr std::string_view kClientProgramName = "kivovpn_windows";
inline constexpr std::string_view kServiceProgramName = "kivovpn-service";

struct FilteringRegistries {
  std::map<FilteringSession, std::vector<uint64_t>> filter_ids;
  std::map<FilteringSession, FilteringOwnerRecord> owner_records;
  std::set<FilteringSession> dynamic_sessions;
  FilteringSession next_session = 1;
};

struct InstalledOwnerRecord {
  VpnProtocol protocol = VpnProtocol::kWireGuard;
  NetworkProtectionSettings settings;
};

// The module state this unit reads and writes.
struct FilteringState {
  // One engine for the process's life: its kernel session owns the process table and, in the
  // service, the guard table.
  std::unique_ptr<platform::FilterEngine> engine;
  // The engine keeps the guard table: the policy is in force only while both tables hold it.
  bool guarded = false;
  FilteringRegistries registries;
  std::string owner_sid;
  InstalledOwnerRecord installed;
  std::string client_path;
  // The program group the host keeps the verified client in; none: no client permit.
  std::optional<platform::ProgramGroupMatch> client_group;
  FilteringFailureRecord failure;
};

struct InstallRequest {
  FilteringMode mode = FilteringMode::kPrepared;
  uint64_t tunnel_luid = 0;
  VpnProtocol protocol = VpnProtocol::kWireGuard;
  NetworkProtectionSettings settings;
  bool with_dynamic = false;
  bool recovery = false;
};

// Installs the request's policy in one transaction: the persistent set with its owner record and,
// with the dynamic part, the phase's permits in place of whatever the process table held. On
// success `persistent` and, with permits, `dynamic` are new sessions. When the permits are
// refused, the persistent set alone goes in: false with only `persistent` set.
bool InstallFilteringPolicy(const NetworkProtectionEnvironment& env, FilteringState& state,
                            const InstallRequest& request, FilteringSession& persistent,
                            FilteringSession& dynamic);

// Puts the request's whole policy back in one transaction after a change from outside: the
// persistent set with its owner record and, with the dynamic part, the phase's permits; whatever
// the process table held before goes. On success `persistent` (and `dynamic` when the phase
// has permits) are new sessions holding the restored ids; on failure nothing changed.
bool RestoreFilteringPolicy(const NetworkProtectionEnvironment& env, FilteringState& state,
                            const InstallRequest& request, FilteringSession& persistent,
                            FilteringSession& dynamic);

// Drops a session from the registries without touching the kernel: for a session whose filters
// the kernel no longer holds under its ids.
void ForgetFilteringSession(FilteringState& state, FilteringSession& slot);

// Queues the removal of the product's objects into the caller's batch: with `persistent_only`
// the persistent rules and the owner record, else the whole persistent table and the boot table. 0,
// or the error of looking at the table (then recorded).
uint32_t RemoveFilteringObjects(FilteringState& state, platform::FilterBatch& batch,
                                bool persistent_only);

// Adds the persistent set of `session` (whose owner record is registered) to the batch; the first
// filter carries the owner record. False when a filter cannot be added.
bool AddPersistentFilters(FilteringState& state, FilteringSession session,
                          platform::FilterBatch& batch);

// Drops the session from the registries; a dynamic session's permits leave the kernel with it,
// and the last dynamic session takes the whole process table's permits along.
void CloseFilteringSession(FilteringState& state, FilteringSession& slot);

bool ResolveClientApplicationPath(const NetworkProtectionEnvironment& env,
                                  const FilteringState& state, const std::string& running_path,
                                  std::string& path);

// The table exists, is not dormant and its hooked chains are intact, every rule the sessions added
// is still there, the guard (when the engine keeps one) holds the same rules, and the process table
// holds no permit that no registered session owns.
bool CheckFilteringPolicy(FilteringState& state, FilteringSession persistent,
                          FilteringSession dynamic);

// The last component of a path, trailing separators ignored.
std::string_view LastComponent(std::string_view path);

}  // namespace kivovpn::protection
