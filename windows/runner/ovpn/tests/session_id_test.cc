/*
 * Draws two session ids and checks that both exist and differ, the first is not zero and a
 * default-built id is.
 */
#include "windows/runner/ovpn/session_id.h"

#include <gtest/gtest.h>

namespace kivovpn::ovpn {
namespace {

TEST(NewSessionId, IsNeverZeroAndDiffersPerAttempt) {
  const auto first = NewSessionId();
  const auto second = NewSessionId();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_FALSE(first->IsZero());
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(SessionId{}.IsZero());
}

}  // namespace
}  // namespace kivovpn::ovpn
