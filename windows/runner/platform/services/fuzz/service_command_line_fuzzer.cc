// Fuzzes the splitting of a service's binary path (read from the service table) into a program
// and its arguments: what it accepts, joined again the way the table writes it, splits the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "windows/runner/platform/services/service_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::platform;
  const auto words = SplitServiceCommandLine(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!words) return 0;
  if (words->empty() || words->front().empty() || words->front().front() != '/') std::abort();
  std::string joined;
  for (const auto& word : *words) {
    if (word.find('"') != std::string::npos || word.find('\0') != std::string::npos) std::abort();
    if (!joined.empty()) joined += ' ';
    const bool quoted = word.empty() || word.find(' ') != std::string::npos;
    joined += quoted ? "\"" + word + "\"" : word;
  }
  const auto again = SplitServiceCommandLine(joined);
  if (!again || *again != *words) std::abort();
  return 0;
}
