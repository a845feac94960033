// The service program's single owner of the packet-filter protections (kill switch, DNS, WebRTC
// and IPv6 leak protection): their phases, who owns them, and whether they are still in force.
#pragma once

#include <chrono>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/platform/network/filter_change_watcher.h"
#include "windows/runner/service/protection/boot_protection_file.h"
#include "windows/runner/service/protection/filtering_policy.h"
#include "windows/runner/service/protection/network_protection_environment.h"
#include "windows/runner/service/protection/network_protection_types.h"

namespace kivovpn::protection {

// What Remove does with the filters: the idle procedure disconnects the tunnels without taking the
// prepared protection away.
enum class RemoveMode {
  kRemoveFilters,
  kKeepFilters,  // changes nothing and succeeds
};

class NetworkProtection {
 public:
  explicit NetworkProtection(NetworkProtectionEnvironment env);
  NetworkProtection(const NetworkProtection&) = delete;
  NetworkProtection& operator=(const NetworkProtection&) = delete;

  bool Prepare(VpnProtocol protocol, const NetworkProtectionSettings& settings);
  bool ActivateTunnel(VpnProtocol protocol, uint64_t tunnel_luid,
                      const NetworkProtectionSettings& settings);
  bool Remove(VpnProtocol protocol, RemoveMode mode = RemoveMode::kRemoveFilters);
  bool RevertToPrepared();
  bool RecoverPersisted(std::string* owner_sid);

  NetworkProtectionState QueryState(VpnProtocol protocol);
  bool IsActive(VpnProtocol protocol);
  bool IsTunnelPhaseActive(VpnProtocol protocol);
  bool IsPolicyVerified();
  uint64_t GetProtectedTunnelLuid();

  bool BindOwner(std::string_view sid);
  bool SetClientApplication(std::string_view path);
  void ClearClientApplication();
  // The program group the host moved the verified client into: the next prepared phase permits
  // that group. Cleared, the prepared phase has no client permit, and one in force goes at once.
  void SetClientGroup(const platform::ProgramGroupMatch& group);
  void ClearClientGroup();

  // A transaction that touched our tables. After another program's (or lost notifications),
  // while filters are held, the current phase's whole policy (persistent set and permits) goes
  // back in one transaction and its ids become the recorded ones. When the permits cannot come
  // back, the persistent set alone does, as the prepared phase.
  enum class RestoreOutcome { kNothingToDo, kRestored, kRestoredWithoutPermits, kFailed };
  RestoreOutcome OnFilterChange(const platform::FilterChange& change);
  // Tries again after a failed restore, with no change to answer: nothing to do once no filters
  // are held or the policy is in force again. A restore that holds clears the failure record the
  // failed ones left.
  RestoreOutcome RetryRestore();

  // Never waits for the protection mutex: a description ended by a held mutex, or one that finds
  // the policy not in force, is read again up to kDescribeAttempts times, kDescribeRetryDelay
  // apart, and the last one stands.
  static constexpr int kDescribeAttempts = 20;
  static constexpr std::chrono::milliseconds kDescribeRetryDelay{20};
  FilteringDiagnostics DescribeForDiagnostics();
  bool IsSnapshotCurrent(const FilteringDiagnostics& record);

  // The failure record: upper 32 bits the stage, lower 32 bits the error.
  uint64_t LastFilteringFailure() const { return state_.failure.Read(); }

 private:
  bool IsPrivileged() const;
  // One description; `busy` when a held mutex ended it.
  FilteringDiagnostics DescribeOnce(bool& busy);
  bool IsPolicyVerifiedLocked();
  bool IsActiveLocked(VpnProtocol protocol);
  // Puts the current phase's whole policy back, without looking first.
  RestoreOutcome RestoreLocked();
  // The common rule for a new set: adopts what InstallFilteringPolicy handed back.
  void Adopt(FilteringSession persistent, FilteringSession dynamic, VpnProtocol protocol,
             const NetworkProtectionSettings& settings, ProtectionPhase phase);
  bool InstallPrepared(bool recovery);
  // The boot protection file follows the persistent set: written for a set with boot-time
  // filters, removed otherwise. False when it could not be.
  bool KeepBootProtection();
  bool DropBootProtection();
  bool RemoveBootProtectionFile(const BootProtectionFile& file);
  // The owner record kept for the machine's next start: kErrorNotFound when there is none.
  uint32_t ReadBootProtectionOwner(FilteringOwnerRecord& owner) const;
  // The owner record of the set an earlier process left, in the kernel or else in the boot
  // protection file: kErrorNotFound when neither holds one.
  uint32_t FindPersistedOwner(platform::FilterEngine& reader, FilteringOwnerRecord& owner) const;
  // Deletes a boot table when there is one.
  bool RemoveBootTable(platform::FilterEngine& reader) const;

  const NetworkProtectionEnvironment env_;
  std::mutex mutex_;
  FilteringState state_;
  FilteringSession persistent_ = kNoSession;
  FilteringSession dynamic_ = kNoSession;
  VpnProtocol owner_protocol_ = VpnProtocol::kWireGuard;
  NetworkProtectionSettings settings_;
  ProtectionPhase phase_ = ProtectionPhase::kInactive;
  uint64_t tunnel_luid_ = 0;
  // Changed only under the mutex; read without it by a description, which must not wait on it.
  std::atomic<uint64_t> generation_ = 1;
  // A restore was committed and its own notification has not been seen since.
  bool restore_unconfirmed_ = false;
  // A restore failed, and the failure record may still tell of it.
  bool restore_failed_ = false;
  // The boot protection file as this process last wrote it, and its identity then: a replacement
  // or any change to it gives another.
  struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t changed_s = 0;
    int64_t changed_ns = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  struct WrittenBootFile {
    std::vector<uint8_t> bytes;
    FileIdentity identity;
  };
  static std::optional<FileIdentity> IdentityOf(const std::filesystem::path& path);
  std::optional<WrittenBootFile> written_boot_file_;
};

}  // namespace kivovpn::protection
