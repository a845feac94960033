// Owner records come from the kernel's table, which anyone with the right to can change.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "windows/runner/service/protection/filtering_owner_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::protection;
  const auto record = ParseFilteringOwnerRecord(std::span<const uint8_t>(data, size));
  if (record) {
    // What parses must build back to the same bytes.
    const auto built = BuildFilteringOwnerRecord(*record);
    if (!built || !std::equal(built->begin(), built->end(), data, data + size)) __builtin_trap();
  }
  return 0;
}
