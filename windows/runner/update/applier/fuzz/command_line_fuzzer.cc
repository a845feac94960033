// The command line as NUL-separated arguments: any split must be accepted or refused, never crash,
// and an accepted one must keep the shape's rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "windows/runner/update/applier/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> argv(1, "kivovpn-update");
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      argv.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  argv.push_back(current);
  const auto parsed = kivovpn::update::ParseUpdaterCommandLine(argv);
  if (parsed) {
    if (!kivovpn::update::IsLowerHex64(parsed->sha256)) std::abort();
    if (parsed->mode == kivovpn::update::UpdaterMode::kPortable &&
        (parsed->parent_handle == 0 || parsed->parent_handle == parsed->ready_handle)) {
      std::abort();
    }
  }
  return 0;
}
