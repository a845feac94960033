// Fuzzes the service table's value readers over every value type a damaged or hostile table could
// hold (the first four bytes are the type, the rest the data): what they accept is written back
// to the same bytes, or, for lists ended early, to a value that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/services/service_table_values_linux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::platform;
  if (size < 4) return 0;
  RegistryValue value;
  value.type = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
               static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
  value.data.assign(data + 4, data + size);
  uint32_t word = 0;
  if (DecodeServiceDword(value, word) == kErrorSuccess && EncodeServiceDword(word) != value.data) {
    std::abort();
  }
  std::string text;
  if (DecodeServiceString(value, text) == kErrorSuccess &&
      std::vector<uint8_t>(text.begin(), text.end()) != value.data) {
    std::abort();
  }
  std::vector<std::string> strings;
  if (DecodeServiceMultiString(value, strings) == kErrorSuccess) {
    RegistryValue written{kRegMultiSz, EncodeServiceMultiString(strings)};
    std::vector<std::string> again;
    if (DecodeServiceMultiString(written, again) != kErrorSuccess || again != strings) {
      std::abort();
    }
  }
  ServiceFailureActions actions;
  if (DecodeServiceFailureActions(value, actions) == kErrorSuccess &&
      (actions.actions.size() > kMaxServiceFailureActions ||
       EncodeServiceFailureActions(actions) != value.data)) {
    std::abort();
  }
  return 0;
}
