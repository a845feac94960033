#include "windows/runner/service/protection/network_protection.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "windows/runner/common/runtime/safe_path.h"
#include "windows/runner/platform/core/ascii_case.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/service/protection/boot_protection_file.h"
#include "windows/runner/service/protection/boot_protection_record.h"
#include "windows/runner/service/protection/protection_identity.h"

namespace kivovpn::protection {
using service::ProcessMode;

NetworkProtection::NetworkProtection(NetworkProtectionEnvironment env) : env_(std::move(env)) {}

std::optional<NetworkProtection::FileIdentity> NetworkProtection::IdentityOf(
    const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino, status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
}

bool NetworkProtection::IsPrivileged() const {
  const ProcessMode mode = env_.process_mode();
  return mode == ProcessMode::kBroker || mode == ProcessMode::kService;
}

void NetworkProtection::Adopt(FilteringSession persistent, FilteringSession dynamic,
                              VpnProtocol protocol, const NetworkProtectionSettings& settings,
                              ProtectionPhase phase) {
  std::swap(persistent_, persistent);
  std::swap(dynamic_, dynamic);
  CloseFilteringSession(state_, persistent);
  // New permits replaced the whole process table in their own transaction: the old session's
  // permits are gone already, and only its record is left to drop.
  if (dynamic_ != kNoSession) {
    ForgetFilteringSession(state_, dynamic);
  } else {
    CloseFilteringSession(state_, dynamic);
  }
  ++generation_;
  owner_protocol_ = protocol;
  settings_ = settings;
  phase_ = phase;
  // The set in force is what the kernel holds now; a file that could not follow it keeps the
  // kernel's protection as it is, so the operation still stands.
  KeepBootProtection();
}

bool NetworkProtection::KeepBootProtection() {
  if (env_.boot_protection_folder.empty()) return true;
  const BootProtectionFile file(env_.boot_protection_folder);
  const auto owner = state_.registries.owner_records.find(persistent_);
  if (owner == state_.registries.owner_records.end()) return RemoveBootProtectionFile(file);
  const auto protection = DescribeBootProtection(owner->second);
  if (!protection) return RemoveBootProtectionFile(file);
  const auto bytes = BuildBootProtectionRecord(*protection);
  // A file that cannot describe the set must not stand for an older one.
  if (!bytes) {
    RemoveBootProtectionFile(file);
    return false;
  }
  // A set that changed in the kernel but not in what the file says (a tunnel's permits added)
  // leaves the file this process wrote, as long as nobody has replaced or touched it since.
  const std::optional<FileIdentity> current = IdentityOf(file.path());
  if (written_boot_file_ && current && written_boot_file_->identity == *current &&
      written_boot_file_->bytes == *bytes) {
    return true;
  }
  written_boot_file_.reset();
  if (file.Write(*bytes) != platform::kErrorSuccess) return false;
  if (const std::optional<FileIdentity> written = IdentityOf(file.path())) {
    written_boot_file_ = WrittenBootFile{*bytes, *written};
  }
  return true;
}

bool NetworkProtection::DropBootProtection() {
  if (env_.boot_protection_folder.empty()) return true;
  return RemoveBootProtectionFile(BootProtectionFile(env_.boot_protection_folder));
}

bool NetworkProtection::RemoveBootProtectionFile(const BootProtectionFile& file) {
  written_boot_file_.reset();
  return file.Remove() == platform::kErrorSuccess;
}

uint32_t NetworkProtection::ReadBootProtectionOwner(FilteringOwnerRecord& owner) const {
  if (env_.boot_protection_folder.empty()) return platform::kErrorNotFound;
  std::vector<uint8_t> bytes;
  const uint32_t error =
      BootProtectionFile(env_.boot_protection_folder).Read(kMaxBootProtectionRecordSize, bytes);
  if (error == platform::kErrorFileNotFound) return platform::kErrorNotFound;
  if (error != platform::kErrorSuccess) return error;
  const auto protection = ParseBootProtectionRecord(bytes);
  if (!protection) return platform::kErrorInvalidData;
  owner = protection->owner;
  return platform::kErrorSuccess;
}

bool NetworkProtection::Prepare(VpnProtocol protocol, const NetworkProtectionSettings& settings) {
  state_.failure.Reset();
  if (!settings.kill_switch) return true;
  if (!IsPrivileged()) return false;
  std::lock_guard lock(mutex_);
  restore_failed_ = false;  // the record is this install's now
  FilteringSession persistent = kNoSession;
  FilteringSession dynamic = kNoSession;
  const InstallRequest request{FilteringMode::kPrepared, 0, protocol, settings, true, false};
  const bool installed = InstallFilteringPolicy(env_, state_, request, persistent, dynamic);
  if (persistent != kNoSession) {
    Adopt(persistent, dynamic, protocol, settings, ProtectionPhase::kPrepared);
  }
  return installed;
}

bool NetworkProtection::ActivateTunnel(VpnProtocol protocol, uint64_t tunnel_luid,
                                       const NetworkProtectionSettings& settings) {
  state_.failure.Reset();
  if (!IsPrivileged()) return false;
  std::lock_guard lock(mutex_);
  restore_failed_ = false;
  // With the kill switch on, a tunnel is bound only onto the intact prepared protection of the
  // same protocol and settings.
  if (settings.kill_switch) {
    if (persistent_ == kNoSession || !IsPolicyVerifiedLocked()) return false;
    if (phase_ == ProtectionPhase::kInactive || owner_protocol_ != protocol ||
        settings_ != settings) {
      return false;
    }
  }
  FilteringSession persistent = kNoSession;
  FilteringSession dynamic = kNoSession;
  const InstallRequest request{
      FilteringMode::kTunnel, tunnel_luid, protocol, settings, true, false};
  const bool installed = InstallFilteringPolicy(env_, state_, request, persistent, dynamic);
  if (installed) {
    Adopt(persistent, dynamic, protocol, settings, ProtectionPhase::kTunnel);
    tunnel_luid_ = tunnel_luid;
  } else if (persistent != kNoSession) {
    Adopt(persistent, kNoSession, protocol, settings, ProtectionPhase::kPrepared);
  }
  return installed;
}

bool NetworkProtection::Remove(VpnProtocol protocol, RemoveMode mode) {
  if (!IsPrivileged()) return false;
  if (mode == RemoveMode::kKeepFilters) return true;
  std::lock_guard lock(mutex_);
  // One protocol never removes the other's protection.
  if (phase_ == ProtectionPhase::kInactive || owner_protocol_ != protocol) return true;
  ++generation_;
  CloseFilteringSession(state_, dynamic_);
  const auto set_inactive = [&] {
    tunnel_luid_ = 0;
    settings_ = {};
    phase_ = ProtectionPhase::kInactive;
  };
  if (persistent_ == kNoSession) {
    set_inactive();
    return true;
  }
  // Until the removal commits, the state is what the remaining persistent filters are.
  owner_protocol_ = state_.installed.protocol;
  settings_ = state_.installed.settings;
  phase_ = ProtectionPhase::kPrepared;
  tunnel_luid_ = 0;
  // The file goes first: a protection removed from the kernel must not come back at the next
  // start of the machine. A removal that then fails writes it again.
  if (!DropBootProtection()) return false;
  platform::FilterBatch batch;
  // A failed commit leaves no stage: only failures inside the removal itself record one.
  if (RemoveFilteringObjects(state_, batch, false) != platform::kErrorSuccess ||
      state_.engine->Commit(batch) != platform::kErrorSuccess) {
    KeepBootProtection();
    return false;
  }
  CloseFilteringSession(state_, persistent_);
  set_inactive();
  return true;
}

bool NetworkProtection::InstallPrepared(bool recovery) {
  const InstalledOwnerRecord owner = state_.installed;
  FilteringSession persistent = kNoSession;
  FilteringSession dynamic = kNoSession;
  const InstallRequest request{FilteringMode::kPrepared, 0,     owner.protocol,
                               owner.settings,           false, recovery};
  if (!InstallFilteringPolicy(env_, state_, request, persistent, dynamic)) return false;
  Adopt(persistent, dynamic, owner.protocol, owner.settings, ProtectionPhase::kPrepared);
  tunnel_luid_ = 0;
  return true;
}

bool NetworkProtection::RevertToPrepared() {
  std::lock_guard lock(mutex_);
  if (persistent_ == kNoSession) return true;
  const bool in_place = dynamic_ == kNoSession && phase_ == ProtectionPhase::kPrepared &&
                        owner_protocol_ == state_.installed.protocol;
  // A set that something outside removed or disabled in part is installed again, or the idle
  // sequence that waits for this would retry for ever.
  if (in_place && IsPolicyVerifiedLocked()) return true;
  return InstallPrepared(false);
}

uint32_t NetworkProtection::FindPersistedOwner(platform::FilterEngine& reader,
                                               FilteringOwnerRecord& owner) const {
  std::vector<uint8_t> bytes;
  const uint32_t error = reader.ReadRecord(kOwnerMarkerRecordName, bytes);
  // After a restart of the machine the kernel holds no persistent set: the one the boot table
  // stood for is the one the boot protection file describes.
  if (error == platform::kErrorNotFound) return ReadBootProtectionOwner(owner);
  if (error != platform::kErrorSuccess) return error;
  const auto record = ParseFilteringOwnerRecord(bytes);
  if (!record) return platform::kErrorInvalidData;
  owner = *record;
  return platform::kErrorSuccess;
}

bool NetworkProtection::RemoveBootTable(platform::FilterEngine& reader) const {
  bool boot_table = false;
  if (reader.BootTableExists(boot_table) != platform::kErrorSuccess) return false;
  if (!boot_table) return true;
  platform::FilterBatch batch;
  batch.DeleteBootTable();
  return reader.Commit(batch) == platform::kErrorSuccess;
}

bool NetworkProtection::RecoverPersisted(std::string* owner_sid) {
  if (owner_sid == nullptr || !IsPrivileged()) return false;
  owner_sid->clear();
  std::lock_guard lock(mutex_);
  if (persistent_ != kNoSession || dynamic_ != kNoSession) return false;
  FilteringOwnerRecord record;
  {
    uint32_t error = 0;
    auto reader = env_.open_engine(error);
    if (!reader) return false;
    error = FindPersistedOwner(*reader, record);
    // Nothing to adopt: a boot table left without its file must not keep the machine blocked.
    if (error == platform::kErrorNotFound) return RemoveBootTable(*reader);
    if (error != platform::kErrorSuccess) return false;
  }
  state_.installed = {record.protocol, record.settings};
  state_.owner_sid = record.owner_sid;
  if (!InstallPrepared(true)) return false;
  *owner_sid = record.owner_sid;
  return true;
}

NetworkProtection::RestoreOutcome NetworkProtection::OnFilterChange(
    const platform::FilterChange& change) {
  std::lock_guard lock(mutex_);
  if (change.by_this_process && !change.lost) {
    restore_unconfirmed_ = false;
    return RestoreOutcome::kNothingToDo;
  }
  if (persistent_ == kNoSession || phase_ == ProtectionPhase::kInactive) {
    return RestoreOutcome::kNothingToDo;
  }
  // No check first: reading the kernel back costs more than the reinstall itself while the filter
  // may be open. Only while a restore's own notification has not come back as ours (the watcher
  // cannot place a committer of another pid namespace) is the policy checked first, so that a
  // restore never answers itself.
  if (restore_unconfirmed_ && IsPolicyVerifiedLocked()) {
    restore_unconfirmed_ = false;
    return RestoreOutcome::kNothingToDo;
  }
  return RestoreLocked();
}

NetworkProtection::RestoreOutcome NetworkProtection::RetryRestore() {
  std::lock_guard lock(mutex_);
  if (persistent_ == kNoSession || phase_ == ProtectionPhase::kInactive) {
    return RestoreOutcome::kNothingToDo;
  }
  // An install since the failure (the client's next connect) may have put a policy in force.
  if (IsPolicyVerifiedLocked()) return RestoreOutcome::kNothingToDo;
  return RestoreLocked();
}

NetworkProtection::RestoreOutcome NetworkProtection::RestoreLocked() {
  const FilteringMode mode =
      phase_ == ProtectionPhase::kTunnel ? FilteringMode::kTunnel : FilteringMode::kPrepared;
  const InstallRequest request{mode,      tunnel_luid_,          owner_protocol_,
                               settings_, dynamic_ != kNoSession, false};
  FilteringSession persistent = kNoSession;
  FilteringSession dynamic = kNoSession;
  RestoreOutcome outcome = RestoreOutcome::kRestored;
  if (!RestoreFilteringPolicy(env_, state_, request, persistent, dynamic)) {
    // The permits may be what cannot come back (a tunnel interface gone): the kill switch alone
    // still can, as the prepared phase without permits.
    if (!request.with_dynamic) {
      restore_failed_ = true;
      return RestoreOutcome::kFailed;
    }
    const InstallRequest prepared{FilteringMode::kPrepared, 0, owner_protocol_, settings_, false,
                                  false};
    if (!RestoreFilteringPolicy(env_, state_, prepared, persistent, dynamic)) {
      restore_failed_ = true;
      return RestoreOutcome::kFailed;
    }
    phase_ = ProtectionPhase::kPrepared;
    tunnel_luid_ = 0;
    outcome = RestoreOutcome::kRestoredWithoutPermits;
  }
  // The old sessions' ids name nothing of theirs any more (a new table numbers its rules afresh),
  // so they are only forgotten, never deleted by id.
  ForgetFilteringSession(state_, persistent_);
  ForgetFilteringSession(state_, dynamic_);
  persistent_ = persistent;
  dynamic_ = dynamic;
  ++generation_;
  restore_unconfirmed_ = true;
  // The failure the diagnostics would report is over: the policy is back.
  if (restore_failed_) {
    state_.failure.Reset();
    restore_failed_ = false;
  }
  return outcome;
}

bool NetworkProtection::IsPolicyVerifiedLocked() {
  return CheckFilteringPolicy(state_, persistent_, dynamic_);
}

bool NetworkProtection::IsPolicyVerified() {
  std::lock_guard lock(mutex_);
  return IsPolicyVerifiedLocked();
}

bool NetworkProtection::IsActiveLocked(VpnProtocol protocol) {
  return persistent_ != kNoSession && phase_ != ProtectionPhase::kInactive &&
         owner_protocol_ == protocol && IsPolicyVerifiedLocked();
}

NetworkProtectionState NetworkProtection::QueryState(VpnProtocol protocol) {
  if (!IsPrivileged()) return {};
  std::lock_guard lock(mutex_);
  if (!IsActiveLocked(protocol)) return {};
  return {true, settings_.kill_switch, phase_ == ProtectionPhase::kTunnel ? 2u : 1u};
}

bool NetworkProtection::IsActive(VpnProtocol protocol) {
  if (!IsPrivileged()) return false;
  std::lock_guard lock(mutex_);
  return IsActiveLocked(protocol);
}

bool NetworkProtection::IsTunnelPhaseActive(VpnProtocol protocol) {
  if (!IsPrivileged()) return false;
  std::lock_guard lock(mutex_);
  return phase_ == ProtectionPhase::kTunnel && IsActiveLocked(protocol);
}

uint64_t NetworkProtection::GetProtectedTunnelLuid() {
  std::lock_guard lock(mutex_);
  return IsPolicyVerifiedLocked() ? tunnel_luid_ : 0;
}

bool NetworkProtection::BindOwner(std::string_view sid) {
  if (!IsPrivileged() || !IsValidSidString(sid)) return false;
  std::lock_guard lock(mutex_);
  // Another account takes over only while this process holds no filters.
  if (persistent_ != kNoSession && !state_.owner_sid.empty() && state_.owner_sid != sid) {
    return false;
  }
  state_.owner_sid = std::string(sid);
  return true;
}

bool NetworkProtection::SetClientApplication(std::string_view path) {
  if (env_.process_mode() != ProcessMode::kBroker) return false;
  if (!runtime::IsSafeAbsolutePath(path) ||
      !platform::EqualsIgnoringCase(LastComponent(path), kClientProgramName))
    return false;
  std::lock_guard lock(mutex_);
  if (persistent_ != kNoSession) return false;
  state_.client_path = std::string(path);
  return true;
}

void NetworkProtection::ClearClientApplication() {
  std::lock_guard lock(mutex_);
  if (persistent_ == kNoSession) state_.client_path.clear();
}

void NetworkProtection::SetClientGroup(const platform::ProgramGroupMatch& group) {
  std::lock_guard lock(mutex_);
  state_.client_group = group;
}

void NetworkProtection::ClearClientGroup() {
  std::lock_guard lock(mutex_);
  state_.client_group.reset();
  if (phase_ == ProtectionPhase::kPrepared && dynamic_ != kNoSession) {
    ++generation_;
    CloseFilteringSession(state_, dynamic_);
  }
}

FilteringDiagnostics NetworkProtection::DescribeForDiagnostics() {
  if (!IsPrivileged()) return {};
  // Every read-only broker request verifies the policy under the mutex, reading the kernel's
  // tables, and the client polls the snapshot itself every 100 ms: a description ended only by
  // such a short hold is read again a few times, never waiting on the mutex itself, so that a
  // connect holding it still costs the snapshot no more than these attempts.
  FilteringDiagnostics record;
  for (int attempt = 0; attempt < kDescribeAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kDescribeRetryDelay);
    bool busy = false;
    record = DescribeOnce(busy);
    // A policy read as not in force is read again too: the kernel's listing and the service's
    // record of it can pass each other under load, and only a verdict that stays is reported.
    if (!busy && record.verified) break;
  }
  return record;
}

FilteringDiagnostics NetworkProtection::DescribeOnce(bool& busy) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    busy = true;
    return {};
  }
  FilteringDiagnostics record;
  record.generation = generation_;
  if (persistent_ == kNoSession) {
    record.verified = true;
    return record;
  }
  struct Listed {
    platform::FilterTable table;
    uint64_t id;
  };
  std::vector<Listed> ids;
  const auto& registry = state_.registries.filter_ids;
  const auto persistent = registry.find(persistent_);
  const auto dynamic = registry.find(dynamic_);
  if (persistent == registry.end() || persistent->second.empty() ||
      (dynamic_ != kNoSession && dynamic == registry.end())) {
    return record;
  }
  for (uint64_t id : persistent->second) ids.push_back({platform::FilterTable::kPersistent, id});
  if (dynamic_ != kNoSession) {
    for (uint64_t id : dynamic->second) ids.push_back({platform::FilterTable::kProcess, id});
  }
  // The guard's copies as its engine wrote them: the persistent rules read below must match.
  const std::optional<std::vector<uint64_t>> guarded =
      state_.guarded ? state_.engine->GuardedRuleIds() : std::nullopt;
  if (state_.guarded && !guarded) return record;
  if (phase_ != ProtectionPhase::kInactive) {
    const uint32_t phase = phase_ == ProtectionPhase::kTunnel ? 2 : 1;
    if (owner_protocol_ == VpnProtocol::kWireGuard) {
      record.wireguard_active = true;
      record.wireguard_kill_switch = settings_.kill_switch;
      record.wireguard_phase = phase;
    } else {
      record.openvpn_active = true;
      record.openvpn_kill_switch = settings_.kill_switch;
      record.openvpn_phase = phase;
    }
  }
  lock.unlock();

  // The kernel is read through a session of its own, never while holding the mutex. Whether the
  // policy changed meanwhile is its generation's to tell: the policy checks of concurrent requests,
  // which hold the mutex a good part of the time, change nothing and so cost this read nothing.
  const auto unchanged = [&] { return generation_ == record.generation; };
  uint32_t error = 0;
  auto reader = env_.open_engine(error);
  bool enabled = false;
  if (!reader || reader->IsEnabled(enabled) != platform::kErrorSuccess || !enabled) return record;
  std::vector<platform::FilterListing> persistent_rules;
  std::vector<platform::FilterListing> process_rules;
  if (reader->ListRules(platform::FilterTable::kPersistent, persistent_rules) !=
          platform::kErrorSuccess ||
      reader->ListRules(platform::FilterTable::kProcess, process_rules) !=
          platform::kErrorSuccess) {
    return record;
  }
  std::unordered_set<uint64_t> in_persistent;
  std::unordered_set<uint64_t> in_process;
  for (const auto& rule : persistent_rules) in_persistent.insert(rule.id);
  if (guarded) {
    std::vector<uint64_t> listed;
    for (const auto& rule : persistent_rules) listed.push_back(rule.id);
    std::sort(listed.begin(), listed.end());
    if (listed != *guarded) return record;
  }
  for (const auto& rule : process_rules) in_process.insert(rule.id);
  for (const auto& listed : ids) {
    if (!unchanged()) return record;
    const auto& present =
        listed.table == platform::FilterTable::kPersistent ? in_persistent : in_process;
    if (!present.contains(listed.id)) return record;
  }
  record.verified = unchanged();
  return record;
}

bool NetworkProtection::IsSnapshotCurrent(const FilteringDiagnostics& record) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  return lock.owns_lock() && record.generation != 0 && record.generation == generation_;
}

}  // namespace kivovpn::protection
