// Fuzzes the strict PEM check over untrusted text: it never throws or reads out of bounds, and
// whatever it accepts starts with the BEGIN line and stays within the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/model/pem_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::app;
  if (size == 0) return 0;
  // The first byte picks the block count; the rest is the text.
  const PemBlockCount count =
      (data[0] & 1) != 0 ? PemBlockCount::kOneOrMore : PemBlockCount::kExactlyOne;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  for (const std::string_view label : {"CERTIFICATE", "OpenVPN tls-crypt-v2 client key"}) {
    if (!IsStrictPemSequence(text, count, label, 65536)) continue;
    const std::string begin = "-----BEGIN " + std::string(label) + "-----";
    if (text.substr(0, begin.size()) != begin || text.find('\0') != std::string_view::npos)
      std::abort();
    // Several blocks allowed accepts whatever one block accepts.
    if (!IsStrictPemSequence(text, PemBlockCount::kOneOrMore, label, 65536)) std::abort();
  }
  return 0;
}
