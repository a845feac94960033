#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "windows/runner/ovpn/client/client_config.h"
#include "windows/runner/platform/core/testing/freed_memory_probe.h"

namespace kivovpn::ovpn {
namespace {

constexpr std::string_view kKeyLine = "-----BEGIN PRIVATE KEY----- Qz8!sEcR";

// A profile replaced by assignment, copied or moved in, or going with its config leaves no
// freed block that still holds it.
TEST(ClientConfigWipe, NoFreedBlockHoldsAnOldProfile) {
  const std::span<const uint8_t> pattern(reinterpret_cast<const uint8_t*>(kKeyLine.data()),
                                         kKeyLine.size());
  const struct {
    const char* what;
    void (*act)(ClientConfig& config);
  } kCases[] = {
      {"destruction", [](ClientConfig&) {}},
      {"copy assignment",
       [](ClientConfig& c) {
         const ClientConfig other;
         c = other;
       }},
      {"move assignment",
       [](ClientConfig& c) {
         ClientConfig other;
         other.content = std::string(300, 'p');
         c = std::move(other);
       }},
  };
  for (const auto& c : kCases) {
    const platform::FreedMemoryProbe probe(pattern);
    {
      ClientConfig config;
      // Written in place, so the test itself frees no copy of it.
      config.content.reserve(kKeyLine.size() + 200);
      config.content = kKeyLine;
      config.content.append(200, 'k');
      c.act(config);
    }
    EXPECT_EQ(probe.blocks_with_pattern(), 0u) << c.what;
  }
}

}  // namespace
}  // namespace kivovpn::ovpn
