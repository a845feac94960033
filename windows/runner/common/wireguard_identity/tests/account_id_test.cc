/*
 * Pins the account id rule with a table of accepted and refused ids, covering both sides of the
 * length limit.
 */
#include "windows/runner/common/wireguard_identity/account_id.h"

#include <gtest/gtest.h>

#include <string>

namespace kivovpn::wireguard {
namespace {

TEST(IsValidAccountId, OneTo128LettersDigitsHyphensAndUnderscores) {
  struct Case {
    // A std::string carries its length, so the case ending in a NUL keeps its fifth byte.
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {"a", true},
      {"Acct-42_x", true},
      {"0123456789-_", true},
      {std::string(128, 'z'), true},
      {std::string(129, 'z'), false},
      {"", false},
      {"acct.42", false},
      {"acct 42", false},
      {"acct/42", false},
      {"acct@42", false},
      {"caf\xc3\xa9", false},  // a letter, but not an ASCII one
      {std::string("acct\0", 5), false},
      {"acct\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidAccountId(c.id), c.valid) << c.id;
}

}  // namespace
}  // namespace kivovpn::wireguard
