// Host names are checked and normalised before any query leaves the service.
#include "windows/runner/common/account_service/host_name.h"

#include <gtest/gtest.h>

#include <string>

namespace kivovpn::wireguard {
namespace {

std::string Label(size_t length) { return std::string(length, 'a'); }

// `length` characters in labels of 63 (the last one shorter), all valid.
std::string NameOfLength(size_t length) {
  std::string name;
  while (name.size() < length) {
    if (!name.empty()) name.push_back('.');
    name += Label(std::min<size_t>(63, length - name.size()));
  }
  return name;
}

TEST(IsValidHostName, AcceptsAndNormalisesExactlyTheHostNames) {
  struct Case {
    std::string name;
    bool valid;
    std::string normalised;
  };
  const std::string max = NameOfLength(253);
  const Case cases[] = {
      {"api.example.net", true, "api.example.net"},
      {"API.Example.NET", true, "api.example.net"},
      {"api.example.net.", true, "api.example.net"},  // one trailing dot is dropped
      {"a", true, "a"},
      {"x-1.b2", true, "x-1.b2"},
      {"0.0.0.0", true, "0.0.0.0"},
      {Label(63) + ".net", true, Label(63) + ".net"},
      {max, true, max},
      {max + ".", true, max},            // 254 with the trailing dot
      {NameOfLength(254), false, ""},    // 254 without it
      {max + "..", false, ""},           // 255 characters
      {Label(64) + ".net", false, ""},   // label of 64
      {"-api.example.net", false, ""},   // label begins with a hyphen
      {"api-.example.net", false, ""},   // label ends with a hyphen
      {"_dns.example.net", false, ""},   // underscore
      {"api.example.net..", false, ""},  // two trailing dots
      {"api..example.net", false, ""},   // empty label
      {".api.example.net", false, ""},
      {"", false, ""},
      {".", false, ""},
      {"api example.net", false, ""},
      {std::string("api\0x.net", 9), false, ""},
      {"caf\xc3\xa9.net", false, ""},
  };
  for (const auto& c : cases) {
    std::string normalised = "untouched";
    EXPECT_EQ(IsValidHostName(c.name, normalised), c.valid) << c.name;
    EXPECT_EQ(normalised, c.valid ? c.normalised : "untouched") << c.name;
  }
}

}  // namespace
}  // namespace kivovpn::wireguard
