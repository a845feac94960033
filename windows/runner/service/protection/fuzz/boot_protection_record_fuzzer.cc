// The boot mode reads the boot protection file at the machine's start; what it loads comes from
// nothing else.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "windows/runner/service/protection/boot_protection_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::protection;
  const std::span<const uint8_t> input(data, size);
  const auto protection = ParseBootProtectionRecord(input);
  if (protection) {
    // What parses must build back to the same bytes, and renders one drop per filter.
    const auto built = BuildBootProtectionRecord(*protection);
    if (!built || !std::equal(built->begin(), built->end(), input.begin(), input.end())) {
      __builtin_trap();
    }
    for (const auto& rule : BootFilterRules(*protection)) {
      if (!rule.match.not_loopback || rule.action != kivovpn::platform::FilterAction::kBlock) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
