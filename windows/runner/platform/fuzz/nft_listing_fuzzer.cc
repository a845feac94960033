// Fuzzes the reader of nft's JSON listings and echoes over untrusted text: whatever it accepts
// must give rules whose statements are canonical, and records that decode within their bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "windows/runner/platform/filter_engine.h"
#include "windows/runner/platform/linux/nft_listing.h"
#include "windows/runner/platform/win32_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::platform;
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
