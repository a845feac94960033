// Fuzzes the readers of what nft prints over untrusted text: JSON listings, whose accepted rules
// must carry canonical statements and whose records decode within their bound, and the text echo
// of a batch, whose handles must be read without a throw.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/filter_engine.h"
#include "windows/runner/platform/network/nft_listing_linux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::platform;
  // The same bytes as a batch's text echo: handles read without a throw, one per own line at most.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string prefixes[] = {"add rule inet kivovpn inbound_rules ",
                                  "add rule inet kivovpn outbound_rules "};
  std::vector<uint64_t> handles;
  if (ReadEchoedRuleHandles(text, prefixes, handles) == kErrorSuccess &&
      handles.size() > static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1) {
    std::abort();
  }
  NftListing listing;
  std::string reason;
  if (ReadNftListing(std::span<const uint8_t>(data, size), listing, reason) != kErrorSuccess) {
    if (reason.empty()) std::abort();
    return 0;
  }
  for (const auto& rule : listing.rules) {
    if (CanonicalNftExpression(rule.expression) != rule.expression) std::abort();
  }
  for (const auto& map : listing.maps) {
    std::vector<uint8_t> bytes;
    if (DecodeFilterRecord(map, bytes) == kErrorSuccess && bytes.size() > kMaxFilterRecordSize) {
      std::abort();
    }
  }
  return 0;
}
