/*
 * Tests an account id against explicit ASCII ranges, independent of the locale; empty is refused
 * separately because all_of accepts an empty range.
 */
#include "windows/runner/common/wireguard_identity/account_id.h"

#include <algorithm>

namespace kivovpn::wireguard {

bool IsValidAccountId(std::string_view account_id) {
  if (account_id.empty() || account_id.size() > kMaxAccountIdLength) return false;
  return std::all_of(account_id.begin(), account_id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

}  // namespace kivovpn::wireguard
