// How the tunnel's expected addresses stand on its interface, as the postcondition check counts
// them.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/service/network/address_state_summary.h"

namespace kivovpn::network {
namespace {

using platform::DadState;

// The value is free as long as rows and call share it; kTun + 1 serves as another interface.
constexpr uint32_t kTun = 7;

// Makes one row of the address table. The text must be a valid address, as the parsed result is
// dereferenced unchecked.
platform::UnicastAddress Row(const char* address, uint8_t length, DadState state,
                             uint32_t index = kTun) {
  return {index, {*platform::ParseIpAddress(address), length}, state};
}

TEST(AddressStateSummary, CountsEachExpectedAddressByItsRowsOnTheInterface) {
  const std::vector<platform::IpAddress> expected = {*platform::ParseIpAddress("10.8.0.2"),
                                                     *platform::ParseIpAddress("fd00:8::2")};
  const std::vector<uint32_t> lengths = {24, 64};
  struct Case {
    const char* what;
    std::vector<platform::UnicastAddress> rows;
    // No value switches the length comparison off, which is different from a list of the wrong
    // size.
    std::optional<std::vector<uint32_t>> lengths;
    AddressStateSummary summary;  // expected, present, usable, tentative, duplicate
  };
  const Case cases[] = {
      {"both preferred",
       {Row("10.8.0.2", 24, DadState::kPreferred), Row("fd00:8::2", 64, DadState::kPreferred)},
       lengths,
       {2, 2, 2, 0, 0}},
      {"tentative still counts usable",
       {Row("10.8.0.2", 24, DadState::kPreferred), Row("fd00:8::2", 64, DadState::kTentative)},
       lengths,
       {2, 2, 2, 1, 0}},
      {"a duplicate is present but not usable",
       {Row("10.8.0.2", 24, DadState::kPreferred), Row("fd00:8::2", 64, DadState::kDuplicate)},
       lengths,
       {2, 2, 1, 0, 1}},
      {"another interface's address is not there",
       {Row("10.8.0.2", 24, DadState::kPreferred, kTun + 1)},
       lengths,
       {2, 0, 0, 0, 0}},
      {"another on-link length spoils the address",
       {Row("10.8.0.2", 16, DadState::kPreferred), Row("10.8.0.2", 24, DadState::kPreferred)},
       lengths,
       {2, 1, 0, 0, 0}},
      {"without lengths any length will do",
       {Row("10.8.0.2", 16, DadState::kPreferred)},
       std::nullopt,
       {2, 1, 1, 0, 0}},
      {"a deprecated row spoils it",
       {Row("10.8.0.2", 24, DadState::kDeprecated)},
       lengths,
       {2, 1, 0, 0, 0}},
      {"lengths not one per address spoil every row",
       {Row("10.8.0.2", 24, DadState::kPreferred)},
       std::vector<uint32_t>{24},
       {2, 1, 0, 0, 0}},
  };
  // The fields are compared one by one, so a failure names the count that is off along with the
  // case.
  for (const auto& c : cases) {
    const AddressStateSummary got = SummarizeAddressStates(expected, kTun, c.rows, c.lengths);
    EXPECT_EQ(got.expected, c.summary.expected) << c.what;
    EXPECT_EQ(got.present, c.summary.present) << c.what;
    EXPECT_EQ(got.usable, c.summary.usable) << c.what;
    EXPECT_EQ(got.tentative, c.summary.tentative) << c.what;
    EXPECT_EQ(got.duplicate, c.summary.duplicate) << c.what;
  }
}

}  // namespace
}  // namespace kivovpn::network
