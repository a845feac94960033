// Fuzzes the reader of the login configuration, and checks that what it admits follows from the
// range it read: root always, nobody never.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "windows/runner/platform/ipc/login_accounts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::platform;
  const LoginAccounts accounts = LoginAccounts::Parse(std::span<const uint8_t>(data, size));
  if (!accounts.Admits(0) || accounts.Admits(kNobodyUid)) std::abort();
  const uint32_t min = accounts.uid_min();
  if (min > 1 && accounts.Admits(min - 1)) std::abort();
  const auto max = accounts.uid_max();
  if (max && *max < UINT32_MAX && accounts.Admits(*max + 1)) std::abort();
  return 0;
}
