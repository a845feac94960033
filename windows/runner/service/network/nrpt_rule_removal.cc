/*
 * Removes NRPT rules from both possible base keys, either those of the current process or those
 * whose owner has ended. Both paths list a base key, parse each subkey name and delete matching
 * trees; names that do not parse are left alone. DeleteOwnedNrptRules stops at its first failure,
 * while RemoveStaleNrptRules carries on and reports through its flags what it changed and whether
 * it finished. An entry that is already missing counts as removed throughout, so either can be run
 * again after a partial attempt.
 */
#include "windows/runner/service/network/nrpt_rule_removal.h"

#include <array>
#include <string>
#include <vector>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/registry/registry.h"
#include "windows/runner/service/network/nrpt_base_key.h"
#include "windows/runner/service/network/nrpt_policy_keys.h"
#include "windows/runner/service/network/nrpt_rule_name.h"

namespace kivovpn::network {
namespace {

using platform::kErrorSuccess;
using platform::RegistryHive;
using platform::RegistryKey;

// Both locations are searched, not just the one in effect, because the group-policy key may have
// appeared or vanished since the rules were written.
constexpr std::array<std::string_view, 2> kBaseKeyPaths = {kNrptGroupPolicyKeyPath,
                                                           kNrptLocalKeyPath};
// A rule key holds values only; a deeper tree is none of ours to walk.
constexpr int kMaxTreeDepth = 8;

// The key's values and subkeys, then the key (the store deletes only empty keys).
uint32_t DeleteTree(const RegistryKey& parent, const std::string& name, int depth) {
  // The rule key is depth 0, so depth 8 is still handled and 9 is refused. That error passes up
  // through every level, and the keys above stay in place, though their values are already gone.
  if (depth > kMaxTreeDepth) return platform::kErrorDirNotEmpty;
  RegistryKey key;
  uint32_t error = parent.OpenSubkey(name, key);
  if (error != kErrorSuccess) return error;
  std::vector<std::string> names;
  if ((error = key.EnumerateValues(names)) != kErrorSuccess) return error;
  for (const auto& value : names) {
    error = key.DeleteValue(value);
    // A value that vanished between listing and deletion already has the wanted state.
    if (error != kErrorSuccess && !IsMissingRegistryEntry(error)) return error;
  }
  if ((error = key.EnumerateSubkeys(names)) != kErrorSuccess) return error;
  for (const auto& subkey : names) {
    error = DeleteTree(key, subkey, depth + 1);
    if (error != kErrorSuccess && !IsMissingRegistryEntry(error)) return error;
  }
  return parent.DeleteSubkey(name);
}

enum class BaseKeyListing { kListed, kAbsent, kOpenFailed, kEnumerationFailed };

// Opens a base key and lists its subkeys; on an enumeration failure the names read so far stay.
BaseKeyListing ListBaseKey(const RegistryHive& hive, std::string_view path, RegistryKey& base,
                           std::vector<std::string>& names) {
  // Clearing first means an absent or unopenable key leaves an empty list, never names from an
  // earlier key.
  names.clear();
  const uint32_t error = hive.OpenKey(path, base);
  if (IsMissingRegistryEntry(error)) return BaseKeyListing::kAbsent;
  if (error != kErrorSuccess) return BaseKeyListing::kOpenFailed;
  return base.EnumerateSubkeys(names) == kErrorSuccess ? BaseKeyListing::kListed
                                                       : BaseKeyListing::kEnumerationFailed;
}

}  // namespace

NrptStatus DeleteOwnedNrptRules(const platform::SystemPaths& paths, uint32_t owner_pid) {
  const auto owner = CurrentNrptRuleOwner(owner_pid);
  if (!owner) return NrptFailure{"cannot identify owned NRPT session"};
  const RegistryHive hive = RegistryHive::LocalMachine(paths);
  for (const auto path : kBaseKeyPaths) {
    RegistryKey base;
    std::vector<std::string> names;
    switch (ListBaseKey(hive, path, base, names)) {
      case BaseKeyListing::kAbsent:
        continue;
      case BaseKeyListing::kOpenFailed:
        return NrptFailure{"cannot open NRPT cleanup state"};
      case BaseKeyListing::kEnumerationFailed:
        return NrptFailure{"cannot enumerate NRPT cleanup state"};
      case BaseKeyListing::kListed:
        break;
    }
    for (const auto& name : names) {
      const auto parsed = ParseNrptRuleName(name);
      // The whole identity must match, so a rule left by an earlier process with the same pid is
      // not removed here; RemoveStaleNrptRules handles it.
      if (!parsed || parsed->owner != *owner) continue;
      const uint32_t error = DeleteTree(base, name, 0);
      if (error != kErrorSuccess && !IsMissingRegistryEntry(error)) {
        return NrptFailure{"cannot remove owned NRPT rule"};
      }
    }
  }
  return std::nullopt;
}

NrptOwnerState InspectNrptRuleOwner(const platform::ProcessIdentity& owner) {
  uint32_t error = kErrorSuccess;
  const auto process = platform::ProcessRef::Open(owner.pid, error);
  // Open refuses a pid that names no process, or one that has ended, with this code.
  if (!process) {
    // Any other open error proves nothing about the owner, so it stays undecided and its rule is
    // kept.
    return error == platform::kErrorInvalidParameter ? NrptOwnerState::kGone
                                                     : NrptOwnerState::kUndecided;
  }
  // A start time of zero cannot be compared with the one in the rule name.
  if (process->Identity().start_time == 0) return NrptOwnerState::kUndecided;
  if (!process->IsAlive()) return NrptOwnerState::kGone;
  // A pid can be reused: for a rule naming 4120 with start time 98765, a running 4120 that started
  // at 120000 is a different process, so the owner is gone.
  return process->Identity().start_time == owner.start_time ? NrptOwnerState::kAlive
                                                            : NrptOwnerState::kGone;
}

StaleNrptRuleRemoval RemoveStaleNrptRules(const platform::SystemPaths& paths) {
  StaleNrptRuleRemoval result;
  const RegistryHive hive = RegistryHive::LocalMachine(paths);
  for (const auto path : kBaseKeyPaths) {
    RegistryKey base;
    std::vector<std::string> names;
    const BaseKeyListing listing = ListBaseKey(hive, path, base, names);
    if (listing == BaseKeyListing::kAbsent) continue;
    // The loop still runs after a failed listing: names read before an enumeration error are
    // processed, and a key that did not open contributes none.
    if (listing != BaseKeyListing::kListed) result.complete = false;
    for (const auto& name : names) {
      const auto parsed = ParseNrptRuleName(name);
      if (!parsed) continue;
      switch (InspectNrptRuleOwner(parsed->owner)) {
        case NrptOwnerState::kAlive:
          continue;
        case NrptOwnerState::kUndecided:
          // Keeping the rule is the cautious choice, since deleting one of a live process would
          // take away its DNS routing. The flag tells the caller that something may remain.
          result.complete = false;
          continue;
        case NrptOwnerState::kGone:
          break;
      }
      const uint32_t error = DeleteTree(base, name, 0);
      // A key that was already missing changes neither flag, so `deleted` is set only when this
      // call removed a rule key itself.
      if (error == kErrorSuccess) {
        result.deleted = true;
      } else if (!IsMissingRegistryEntry(error)) {
        result.complete = false;
      }
    }
  }
  return result;
}

}  // namespace kivovpn::network
