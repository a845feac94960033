/*
 * Checks how the login account range is read from configuration text and which uids it then
 * admits. Two table-driven tests parse text held in memory, one looking at the resulting bounds
 * and one at the decision for a uid. The last test goes through a real file below a temporary
 * machine root, so it also covers a missing and an oversized file.
 */
#include "windows/runner/platform/ipc/login_accounts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "windows/runner/platform/core/testing/temp_root.h"

namespace kivovpn::platform {
namespace {

LoginAccounts ParseText(std::string_view text) {
  // The explicit size keeps bytes after an embedded null in the parsed range.
  return LoginAccounts::Parse(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

TEST(LoginAccounts, ReadsTheRangeAsTheLoginToolsDo) {
  struct Case {
    std::string_view text;
    uint32_t min;
    // Empty means no upper bound, which is why uid 70000 is admitted for an empty text below.
    std::optional<uint32_t> max;
  };
  const Case kCases[] = {
      {"", 1000, std::nullopt},
      {"# UID_MIN 10\nMAIL_DIR /var/mail\nUID_MIN\t\t\t  500\nUID_MAX 60000\n", 500, 60000},
      {"UID_MIN 500\r\nUID_MIN 700", 700, std::nullopt},   // the last setting counts
      {"UID_MIN 0x10\nUID_MAX -1\n", 1000, std::nullopt},  // not decimal: the defaults
      {"UID_MIN 99999999999\n", 1000, std::nullopt},       // beyond 32 bits
      {"UID_MINIMUM 5\nSYS_UID_MIN 100\n  UID_MIN 600 \n", 600, std::nullopt},
      {std::string_view("UID_MIN 1\0\nUID_MAX 9", 20), 1000, 9},  // a null is no digit
  };
  for (const Case& c : kCases) {
    const LoginAccounts accounts = ParseText(c.text);
    EXPECT_EQ(accounts.uid_min(), c.min) << c.text;
    EXPECT_EQ(accounts.uid_max(), c.max) << c.text;
  }
}

TEST(LoginAccounts, AdmitsRootAndTheRangeButNeverNobody) {
  struct Case {
    std::string_view text;
    uint32_t uid;
    bool admitted;
  };
  // Both bounds are inclusive: with UID_MAX 60000, uid 60000 gets in and 60001 does not. Root
  // passes although 0 is below the minimum.
  constexpr Case kCases[] = {
      {"", 0, true},
      {"", 999, false},
      {"", 1000, true},
      {"", 65533, true},
      {"", kNobodyUid, false},
      {"", UINT32_MAX, false},
      {"", 70000, true},
      {"UID_MAX 60000", 60000, true},
      {"UID_MAX 60000", 60001, false},
      {"UID_MIN 100\nUID_MAX 70000", kNobodyUid, false},
      {"UID_MIN 100", 99, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ParseText(c.text).Admits(c.uid), c.admitted) << c.text << " " << c.uid;
  }
}

TEST(LoginAccounts, ReadsTheFileUnderTheMachineRoot) {
  const TempRoot root;
  EXPECT_EQ(LoginAccounts::Read(root.paths()).uid_min(), kDefaultLoginUidMin);  // none there
  std::filesystem::create_directories(root.paths().LoginDefinitions().parent_path());
  // The temporary stream closes at the end of the statement, so the text is on disk before Read.
  std::ofstream(root.paths().LoginDefinitions()) << "UID_MIN 2000\nUID_MAX 3000\n";
  const LoginAccounts accounts = LoginAccounts::Read(root.paths());
  EXPECT_EQ(accounts.uid_min(), 2000u);
  EXPECT_EQ(accounts.uid_max(), 3000u);
  // A file far larger than any login configuration is not read.
  std::ofstream(root.paths().LoginDefinitions()) << "UID_MIN 2000\n" << std::string(300000, '#');
  // The valid UID_MIN 2000 comes first, so getting the default shows that not even the file's
  // beginning was used.
  EXPECT_EQ(LoginAccounts::Read(root.paths()).uid_min(), kDefaultLoginUidMin);
}

}  // namespace
}  // namespace kivovpn::platform
