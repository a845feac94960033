// Feeds arbitrary bytes to the bootstrap request's reader: only exactly one request's bytes are
// read, and what is read encodes back to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "windows/runner/common/runtime/bootstrap_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto request = kivovpn::runtime::ParseBootstrapRequest(std::span(data, size));
  if (request.has_value() != (size == kivovpn::runtime::kBootstrapRequestSize)) std::abort();
  if (request) {
    const auto bytes = kivovpn::runtime::EncodeBootstrapRequest(*request);
    if (!std::equal(bytes.begin(), bytes.end(), data)) std::abort();
  }
  return 0;
}
