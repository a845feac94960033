// Any plaintext either decodes into a valid state that encodes back to the same bytes, or leaves
// the state untouched.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "windows/runner/client/diagnostics/store_state_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::client::diagnostics;
  const std::span<const uint8_t> input(data, size);
  PendingStoreState state;
  if (!DecodeStoreState(input, state)) {
    if (!state.account_id.empty() || !state.reports.empty()) std::abort();
    return 0;
  }
  kivovpn::platform::SecretBytes encoded;
  if (!EncodeStoreState(state, encoded) || encoded.size() != size ||
      !std::equal(encoded.begin(), encoded.end(), data)) {
    std::abort();
  }
  return 0;
}
