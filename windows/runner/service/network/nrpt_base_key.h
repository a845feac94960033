// Opening the NRPT rules' base key as every reader and writer of the rules must: the group-policy
// key when it exists, else the local key, and only keys that pass the registry trust check.
#pragma once

#include <cstdint>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/registry/registry.h"
#include "windows/runner/service/network/nrpt_policy_keys.h"

namespace kivovpn::network {

inline bool IsMissingRegistryEntry(uint32_t error) {
  return error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound;
}

inline bool IsTrustedNrptKey(const platform::RegistryKey& key) {
  uint32_t error = platform::kErrorSuccess;
  return platform::IsTrustedRegistryKey(key, false, false, &error);
}

// The base key the rules are read from. Neither key: an empty key and success.
inline uint32_t OpenEffectiveNrptBaseKey(const platform::RegistryHive& hive,
                                         platform::RegistryKey& base) {
  uint32_t error = hive.OpenKey(kNrptGroupPolicyKeyPath, base);
  if (IsMissingRegistryEntry(error)) error = hive.OpenKey(kNrptLocalKeyPath, base);
  return IsMissingRegistryEntry(error) ? platform::kErrorSuccess : error;
}

}  // namespace kivovpn::network
