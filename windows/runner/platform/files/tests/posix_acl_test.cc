/*
 * Checks the reader and writer of the binary POSIX ACL attribute against byte strings spelled out
 * in hex, so the layout is pinned by the test itself. FromHex turns each spelling into bytes; one
 * test asks only whether the reader accepts them, the other compares the writer's output with them
 * and then reads it back.
 */
#include "windows/runner/platform/files/posix_acl_linux.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace kivovpn::platform {
namespace {

// Takes lower-case digits in pairs; spaces may stand between pairs but not inside one, and an odd
// last digit is dropped.
std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> bytes;
  const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    bytes.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    i += 2;
  }
  return bytes;
}

TEST(ParsePosixAcl, AcceptsOnlyWellFormedAttributes) {
  struct Case {
    std::string_view hex;
    bool accepted;
  };
  constexpr Case kCases[] = {
      {"02000000", true},                                        // no entries
      {"02000000 0100 0700 ffffffff 0200 0500 e8030000", true},  // owner rwx, user 1000 r-x
      {"", false},
      {"020000", false},                       // short header
      {"01000000 0100 0700 ffffffff", false},  // another version
      {"02000000 0100 0700 ffffff", false},    // partial entry
      {"02000000 0300 0700 ffffffff", false},  // unknown tag
      {"02000000 0100 0f00 ffffffff", false},  // permission beyond rwx
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ParsePosixAcl(FromHex(c.hex)).has_value(), c.accepted) << c.hex;
  }
}

TEST(ParsePosixAcl, RoundTripsWhatItSerializes) {
  const std::vector<PosixAclEntry> entries = {{PosixAclTag::kUserObj, 7, kAclUndefinedId},
                                              {PosixAclTag::kUser, 6, 1000},
                                              {PosixAclTag::kGroup, 4, 0},
                                              {PosixAclTag::kMask, 6, kAclUndefinedId},
                                              {PosixAclTag::kOther, 0, kAclUndefinedId}};
  const auto bytes = SerializePosixAcl(entries);
  // An entry is a two-byte tag, two-byte permissions and a four-byte id, low byte first: id 1000
  // is 0x3e8, hence e8030000.
  EXPECT_EQ(bytes, FromHex("02000000 0100 0700 ffffffff 0200 0600 e8030000 0800 0400 00000000 "
                           "1000 0600 ffffffff 2000 0000 ffffffff"));
  EXPECT_EQ(ParsePosixAcl(bytes), entries);
}

}  // namespace
}  // namespace kivovpn::platform
