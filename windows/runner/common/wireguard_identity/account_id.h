// The account id a WireGuard identity is bound to, as the account service gives it.
#pragma once

#include <cstddef>
#include <string_view>

namespace kivovpn::wireguard {

inline constexpr size_t kMaxAccountIdLength = 128;

// 1 to 128 characters, each an ASCII letter or digit, "-" or "_". Account ids are compared byte for
// byte: ids that differ in letter case belong to different accounts.
bool IsValidAccountId(std::string_view account_id);

}  // namespace kivovpn::wireguard
