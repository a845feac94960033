#include "windows/runner/common/runtime/safe_path.h"

#include <gtest/gtest.h>

#include <string>

namespace kivovpn::runtime {
namespace {

using namespace std::string_literals;

TEST(IsSafeAbsolutePath, AcceptsOnlyPlainAbsolutePaths) {
  struct Case {
    std::string path;
    bool safe;
  };
  const Case kCases[] = {
      {"/", false},                       // the root alone names no file
      {"/a", true},
      {"/opt/KivoVPN Runtime/1.0.17-ab/kivovpn-service", true},
      {"/opt/Données/.hidden/a..b/...", true},  // only "." and ".." themselves are special
      {"", false},
      {"a/b", false},                     // relative
      {"./a", false},
      {"//a", false},                     // empty component
      {"/a//b", false},
      {"/a/", false},                     // trailing separator
      {"/a/./b", false},
      {"/a/../b", false},
      {"/a/..", false},
      {"/a/\nb", false},
      {"/a/\tb", false},
      {"/a/\x7f", false},
      {"/a\0b"s, false},                  // an embedded NUL would cut the path short
      {"/" + std::string(kMaxSafePathLength - 1, 'a'), true},
      {"/" + std::string(kMaxSafePathLength, 'a'), false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(IsSafeAbsolutePath(c.path), c.safe) << '"' << c.path << '"';
  }
}

}  // namespace
}  // namespace kivovpn::runtime
