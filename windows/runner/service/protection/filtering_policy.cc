#include "windows/runner/service/protection/filtering_policy.h"

#include <algorithm>
#include <unordered_set>

#include "windows/runner/common/runtime/safe_path.h"
#include "windows/runner/platform/core/ascii_case.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/service/protection/protection_identity.h"

namespace kivovpn::protection {
namespace {

using platform::FilterBatch;
using platform::FilterTable;

bool EnsureEngine(const NetworkProtectionEnvironment& env, FilteringState& state) {
  if (state.engine) return true;
  uint32_t error = platform::kErrorGenFailure;
  auto engine = env.open_engine(error);
  // The service lives as long as the policy it holds, so its engine keeps the guard table, made
  // before the first change; a broker's would vanish with the broker.
  const bool guarded = engine && env.process_mode() == service::ProcessMode::kService;
  if (guarded) error = engine->KeepGuardTable();
  if (!engine || (guarded && error != platform::kErrorSuccess)) {
    state.failure.Record(FilteringStage::kEngineOpen, error);
    return false;
  }
  state.engine = std::move(engine);
  state.guarded = guarded;
  return true;
}

// The folder of a path: its last component and the separators before it removed.
std::string FolderOf(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// Adds one filter of a session, as every filter of the module is added.
bool AddOwnFilter(FilteringState& state, FilteringSession session, const platform::FilterRule& rule,
                  FilterBatch& batch) {
  const bool dynamic = state.registries.dynamic_sessions.contains(session);
  auto& added = state.registries.filter_ids[session];
  if (!dynamic && added.empty()) {
    // The session's first persistent filter is the owner marker: the record goes beside it.
    const auto record = BuildFilteringOwnerRecord(state.registries.owner_records[session]);
    if (!record) return false;
    batch.WriteRecord(kOwnerMarkerRecordName, *record);
  }
  batch.AddRule(rule);
  if (batch.error() != platform::kErrorSuccess) {
    state.failure.Record(FilteringStage::kFilterAdd, batch.error());
    return false;
  }
  // The kernel gives the ids at commit; until then the list counts what the batch holds.
  added.push_back(0);
  return true;
}

// The tunnel mode's interface name from its LUID; nothing to resolve in the prepared mode.
bool ResolveTunnelInterface(const NetworkProtectionEnvironment& env, const InstallRequest& request,
                            FilterTargets& targets) {
  if (request.mode != FilteringMode::kTunnel) return true;
  return request.tunnel_luid != 0 &&
         env.interface_name(request.tunnel_luid, targets.tunnel_interface) ==
             platform::kErrorSuccess &&
         !targets.tunnel_interface.empty();
}

// The phase's permits into the batch; false at the first that cannot be added.
bool AddDynamicFilters(FilteringState& state, FilteringSession session,
                       const InstallRequest& request, const FilterTargets& targets,
                       FilterBatch& batch) {
  for (const auto& filter : DescribeDynamicFilters(request.mode, request.settings)) {
    const auto rule = ToFilterRule(filter, targets);
    if (rule && !AddOwnFilter(state, session, *rule, batch)) return false;
  }
  return true;
}

// A new permit session with the phase's permits, after a flush of whatever the process table
// holds, into the caller's batch; false (and the session dropped) when a permit cannot be added.
bool AddPermitSession(FilteringState& state, const InstallRequest& request,
                      const FilterTargets& targets, FilterBatch& batch, FilteringSession& session) {
  session = state.registries.next_session++;
  state.registries.dynamic_sessions.insert(session);
  batch.DeleteAllRules(FilterTable::kProcess);
  if (AddDynamicFilters(state, session, request, targets, batch)) return true;
  ForgetFilteringSession(state, session);
  return false;
}

enum class CommitOutcome { kCommitted, kRefused, kIdsUnknown };

// Commits a batch of a persistent session and, when there is one, a permit session: the echo
// gives the ids in the batch's order, the persistent set first. A refusal is recorded.
CommitOutcome CommitSessions(FilteringState& state, FilteringSession persistent,
                             FilteringSession permits, const FilterBatch& batch) {
  std::vector<uint64_t> ids;
  if (const uint32_t error = state.engine->Commit(batch, &ids); error != platform::kErrorSuccess) {
    state.failure.Record(FilteringStage::kTransactionCommit, error);
    return CommitOutcome::kRefused;
  }
  auto& persistent_ids = state.registries.filter_ids[persistent];
  const size_t persistent_count = persistent_ids.size();
  const size_t permit_count =
      permits == kNoSession ? 0 : state.registries.filter_ids[permits].size();
  if (ids.size() != persistent_count + permit_count) return CommitOutcome::kIdsUnknown;
  persistent_ids.assign(ids.begin(), ids.begin() + static_cast<ptrdiff_t>(persistent_count));
  if (permits != kNoSession) {
    state.registries.filter_ids[permits].assign(
        ids.begin() + static_cast<ptrdiff_t>(persistent_count), ids.end());
  }
  return CommitOutcome::kCommitted;
}

// Whether the guard the engine keeps holds copies of exactly the persistent rules listed (ids).
bool GuardHoldsListed(const platform::FilterEngine& engine, std::vector<uint64_t> listed) {
  const auto guarded = engine.GuardedRuleIds();
  std::sort(listed.begin(), listed.end());
  return guarded && *guarded == listed;
}

}  // namespace

std::string_view LastComponent(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool ResolveClientApplicationPath(const NetworkProtectionEnvironment& env,
                                  const FilteringState& state, const std::string& running_path,
                                  std::string& path) {
  const bool service = env.process_mode() == service::ProcessMode::kService;
  if (!service && !state.client_path.empty()) {
    path = state.client_path;
    return true;
  }
  const std::string candidate = FolderOf(running_path) + "/" + std::string(kClientProgramName);
  if (!runtime::IsSafeAbsolutePath(candidate)) return false;
  if (service) {
    if (env.verify_signature(candidate) != platform::kErrorSuccess) return false;
  } else if (!platform::EqualsIgnoringCase(LastComponent(running_path), kServiceProgramName)) {
    // A broker accepts its neighbour unchecked only when it is the product's own service program.
    return false;
  }
  path = candidate;
  return true;
}

uint32_t RemoveFilteringObjects(FilteringState& state, FilterBatch& batch, bool persistent_only) {
  if (!persistent_only) {
    // Everything of the product includes the boot table, also when no persistent table is there.
    bool boot_table = false;
    if (const uint32_t error = state.engine->BootTableExists(boot_table);
        error != platform::kErrorSuccess) {
      state.failure.Record(FilteringStage::kFilterEnumCreate, error);
      return error;
    }
    if (boot_table) batch.DeleteBootTable();
  }
  bool enabled = false;
  const uint32_t error = state.engine->IsEnabled(enabled);
  if (error == platform::kErrorNotFound) {
    // Another program deleted the table: the deletion still empties the guard's copies, which
    // would otherwise go on blocking with the protection removed.
    batch.DeletePersistentTable();
    return platform::kErrorSuccess;
  }
  if (error != platform::kErrorSuccess) {
    state.failure.Record(FilteringStage::kFilterEnumCreate, error);
    return error;
  }
  if (persistent_only) {
    batch.DeleteAllRules(FilterTable::kPersistent);
    batch.DeleteRecord(kOwnerMarkerRecordName);
  } else {
    batch.DeletePersistentTable();
  }
  return platform::kErrorSuccess;
}

bool AddPersistentFilters(FilteringState& state, FilteringSession session, FilterBatch& batch) {
  const auto& settings = state.registries.owner_records[session].settings;
  for (const auto& filter : DescribePersistentFilters(settings)) {
    const auto rule = ToFilterRule(filter, {});
    if (rule && !AddOwnFilter(state, session, *rule, batch)) return false;
  }
  return true;
}

void CloseFilteringSession(FilteringState& state, FilteringSession& slot) {
  if (slot == kNoSession) return;
  auto& r = state.registries;
  const bool dynamic = r.dynamic_sessions.erase(slot) > 0;
  const auto ids = r.filter_ids.find(slot);
  if (dynamic && state.engine && ids != r.filter_ids.end() && !ids->second.empty()) {
    FilterBatch batch;
    if (r.dynamic_sessions.empty()) {
      // No session is left to own a permit: the whole table goes, strays included.
      batch.DeleteAllRules(FilterTable::kProcess);
    } else {
      // Only the permits still there are deleted: one already gone would fail the whole batch.
      std::vector<platform::FilterListing> present;
      if (state.engine->ListRules(FilterTable::kProcess, present) == platform::kErrorSuccess) {
        std::unordered_set<uint64_t> own(ids->second.begin(), ids->second.end());
        for (const auto& rule : present) {
          if (own.contains(rule.id)) batch.DeleteRule(FilterTable::kProcess, rule.id);
        }
      }
    }
    // A failure leaves permits behind that no session owns, which the policy check refuses.
    state.engine->Commit(batch);
  }
  r.filter_ids.erase(slot);
  r.owner_records.erase(slot);
  slot = kNoSession;
}

bool InstallFilteringPolicy(const NetworkProtectionEnvironment& env, FilteringState& state,
                            const InstallRequest& request, FilteringSession& persistent,
                            FilteringSession& dynamic) {
  persistent = kNoSession;
  dynamic = kNoSession;
  if (!EnsureEngine(env, state)) return false;
  FilteringSession session = state.registries.next_session++;
  FilteringSession permits = kNoSession;
  state.registries.owner_records[session] = {request.protocol, request.settings, state.owner_sid};
  const auto abort = [&] {
    CloseFilteringSession(state, session);
    // Nothing of the permits reached the kernel.
    ForgetFilteringSession(state, permits);
    return false;
  };
  FilterTargets targets;
  if (!ResolveTunnelInterface(env, request, targets)) return abort();
  const auto program = env.program_path();
  if (!program) return abort();
  if (request.mode == FilteringMode::kPrepared && request.with_dynamic) {
    std::string client;
    if (!ResolveClientApplicationPath(env, state, *program, client)) return abort();
    targets.client_group = state.client_group;
  }
  // The persistent set's batch, with the permits when asked for.
  const auto build = [&](bool with_permits, FilterBatch& batch) {
    state.registries.filter_ids.erase(session);
    ForgetFilteringSession(state, permits);
    if (request.recovery && RemoveFilteringObjects(state, batch, false) != 0) return false;
    // The provider: the table, created or woken in this batch.
    batch.EnablePersistentTable();
    if (RemoveFilteringObjects(state, batch, true) != 0) return false;
    if (!AddPersistentFilters(state, session, batch)) return false;
    return !with_permits || AddPermitSession(state, request, targets, batch, permits);
  };
  // A prepared phase without a verified client in its group has no permit to install. The
  // permits go in the persistent set's transaction: one commit for the whole phase.
  const bool no_client = request.mode == FilteringMode::kPrepared && !targets.client_group;
  const bool with_permits = request.with_dynamic && !no_client;
  FilterBatch batch;
  const CommitOutcome outcome = build(with_permits, batch)
                                    ? CommitSessions(state, session, permits, batch)
                                    : CommitOutcome::kRefused;
  if (outcome == CommitOutcome::kCommitted) {
    state.installed = {request.protocol, request.settings};
    persistent = session;
    dynamic = permits;
    return true;
  }
  if (outcome == CommitOutcome::kIdsUnknown || !with_permits) return abort();
  // The permits could not be added or were refused: the persistent set alone still goes in, and
  // the install fails.
  FilterBatch alone;
  if (!build(false, alone) ||
      CommitSessions(state, session, kNoSession, alone) != CommitOutcome::kCommitted) {
    return abort();
  }
  state.installed = {request.protocol, request.settings};
  persistent = session;
  return false;
}

bool RestoreFilteringPolicy(const NetworkProtectionEnvironment& env, FilteringState& state,
                            const InstallRequest& request, FilteringSession& persistent,
                            FilteringSession& dynamic) {
  persistent = kNoSession;
  dynamic = kNoSession;
  if (!EnsureEngine(env, state)) return false;
  FilterTargets targets;
  if (!ResolveTunnelInterface(env, request, targets)) return false;
  if (request.mode == FilteringMode::kPrepared) targets.client_group = state.client_group;
  FilteringSession new_persistent = state.registries.next_session++;
  FilteringSession new_dynamic = kNoSession;
  state.registries.owner_records[new_persistent] = {request.protocol, request.settings,
                                                    state.owner_sid};
  const auto abort = [&] {
    ForgetFilteringSession(state, new_persistent);
    ForgetFilteringSession(state, new_dynamic);
    return false;
  };
  FilterBatch batch;
  batch.EnablePersistentTable();
  if (RemoveFilteringObjects(state, batch, true) != 0) return abort();
  if (!AddPersistentFilters(state, new_persistent, batch)) return abort();
  const bool no_client = request.mode == FilteringMode::kPrepared && !targets.client_group;
  // Whatever permits the process table still holds (an outside flush passes over a table owned
  // by another socket) go: the restored phase has exactly its own.
  if (request.with_dynamic && !no_client) {
    if (!AddPermitSession(state, request, targets, batch, new_dynamic)) return abort();
  } else {
    batch.DeleteAllRules(FilterTable::kProcess);
  }
  if (CommitSessions(state, new_persistent, new_dynamic, batch) != CommitOutcome::kCommitted) {
    return abort();
  }
  state.installed = {request.protocol, request.settings};
  persistent = new_persistent;
  dynamic = new_dynamic;
  return true;
}

void ForgetFilteringSession(FilteringState& state, FilteringSession& slot) {
  if (slot == kNoSession) return;
  state.registries.dynamic_sessions.erase(slot);
  state.registries.filter_ids.erase(slot);
  state.registries.owner_records.erase(slot);
  slot = kNoSession;
}

bool CheckFilteringPolicy(FilteringState& state, FilteringSession persistent,
                          FilteringSession dynamic) {
  if (persistent == kNoSession) return true;
  if (!state.engine) return false;
  bool enabled = false;
  if (state.engine->IsEnabled(enabled) != platform::kErrorSuccess || !enabled) return false;
  bool hooked = false;
  if (state.engine->CheckHookedChains(hooked) != platform::kErrorSuccess || !hooked) return false;
  std::vector<uint64_t> persistent_listed;
  const auto listed = [&](FilterTable table, std::unordered_set<uint64_t>& present) {
    std::vector<platform::FilterListing> rules;
    if (state.engine->ListRules(table, rules) != platform::kErrorSuccess) return false;
    for (const auto& rule : rules) {
      present.insert(rule.id);
      if (table == FilterTable::kPersistent) persistent_listed.push_back(rule.id);
    }
    return true;
  };
  const auto all_present = [&](FilteringSession session, const std::unordered_set<uint64_t>& in) {
    const auto ids = state.registries.filter_ids.find(session);
    if (ids == state.registries.filter_ids.end() || ids->second.empty()) return false;
    return std::all_of(ids->second.begin(), ids->second.end(),
                       [&](uint64_t id) { return in.contains(id); });
  };
  std::unordered_set<uint64_t> persistent_ids;
  std::unordered_set<uint64_t> process_ids;
  if (!listed(FilterTable::kPersistent, persistent_ids) ||
      !listed(FilterTable::kProcess, process_ids) || !all_present(persistent, persistent_ids)) {
    return false;
  }
  if (dynamic != kNoSession && !all_present(dynamic, process_ids)) return false;
  if (state.guarded && !GuardHoldsListed(*state.engine, persistent_listed)) return false;
  // A permit no registered session owns lets through what no phase asked for.
  std::unordered_set<uint64_t> owned;
  for (FilteringSession session : state.registries.dynamic_sessions) {
    const auto ids = state.registries.filter_ids.find(session);
    if (ids != state.registries.filter_ids.end())
      owned.insert(ids->second.begin(), ids->second.end());
  }
  return std::all_of(process_ids.begin(), process_ids.end(),
                     [&](uint64_t id) { return owned.contains(id); });
}

}  // namespace kivovpn::protection
