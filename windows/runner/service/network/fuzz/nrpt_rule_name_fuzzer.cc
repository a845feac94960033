// Fuzzes the reader of NRPT rule key names over untrusted subkey names: every accepted name is
// written again exactly as it was read, so no two names can claim one owner's rule.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "windows/runner/service/network/nrpt_rule_name.h"
#include "windows/runner/service/network/nrpt_rule_servers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> name(data, size);
  const auto parsed = kivovpn::network::ParseNrptRuleName(name);
  if (!parsed) return 0;
  if (parsed->owner.pid == 0 || parsed->owner.start_time == 0) std::abort();
  const std::string written = kivovpn::network::FormatNrptRuleName(parsed->owner, parsed->index);
  if (written != std::string_view(reinterpret_cast<const char*>(data), size)) std::abort();
  if (!kivovpn::network::IsProbeableNrptRuleName(written)) std::abort();
  return 0;
}
