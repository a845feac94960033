// Which accounts are people's: root and the regular login users that the machine's login
// configuration numbers from UID_MIN to UID_MAX, never a system account or nobody.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "windows/runner/platform/core/system_paths.h"

namespace kivovpn::platform {

inline constexpr uint32_t kDefaultLoginUidMin = 1000;
inline constexpr uint32_t kNobodyUid = 65534;

class LoginAccounts {
 public:
  // UID_MIN and UID_MAX of a login.defs text (the last setting of each counts); a setting that is
  // missing or not a decimal number keeps its default (UID_MIN 1000, no UID_MAX).
  static LoginAccounts Parse(std::span<const uint8_t> login_defs);
  // From <root>/etc/login.defs; the defaults when it is missing, unreadable or too large.
  static LoginAccounts Read(const SystemPaths& paths);

  // Root, or a uid in the range that is neither nobody nor the invalid id.
  bool Admits(uint32_t uid) const;

  uint32_t uid_min() const { return uid_min_; }
  std::optional<uint32_t> uid_max() const { return uid_max_; }

 private:
  uint32_t uid_min_ = kDefaultLoginUidMin;
  std::optional<uint32_t> uid_max_;
};

}  // namespace kivovpn::platform
