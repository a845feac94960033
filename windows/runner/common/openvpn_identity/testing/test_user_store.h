// The real secure store of a test user in a private machine root, used as that user's caller.
#pragma once

#include <cstdint>

#include "windows/runner/common/secure_store/secure_store.h"
#include "windows/runner/platform/core/fakes/clock_fake.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/security/caller_token.h"

namespace kivovpn::openvpn::testing {

struct TestUserStore {
  explicit TestUserStore(uint32_t uid) : caller{platform::CallerToken::FromUid(uid)} {}

  platform::TempRoot root;
  platform::FakeClock clock;
  platform::FakeSleeper sleeper{clock};
  const platform::CallerTokenScope caller;
  secure_store::SecureStore store{root.paths(), clock, sleeper};
};

}  // namespace kivovpn::openvpn::testing
