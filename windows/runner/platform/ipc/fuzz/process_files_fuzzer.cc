// Fuzzes the readers of /proc/<pid>/stat and /proc/<pid>/status with any bytes, and with the bytes
// as the command name of an otherwise well-formed file (a name is chosen by whoever runs the
// process): whatever the name, the name, the start time and the ids read are the file's own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "windows/runner/platform/ipc/process_files_linux.h"

namespace {

std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::platform;
  const std::span<const uint8_t> input(data, size);
  ParseStartTime(input);
  ParseCommandName(input);
  EffectiveId(input, "Uid:");
  EffectiveId(input, "Gid:");
  SupplementaryGroups(input);

  const std::string name(reinterpret_cast<const char*>(data), size);
  const std::string stat = "4242 (" + name +
                           ") S 1 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654321 "
                           "1000 200 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0\n";
  if (ParseStartTime(Bytes(stat)) != 987654321u || ParseCommandName(Bytes(stat)) != name) {
    std::abort();
  }

  // The kernel shows a line break of the name escaped, so the name stays on its line.
  std::string shown;
  for (const char c : name) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
  const std::string status = "Name:\t" + shown +
                             "\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t4242\nPid:\t4242\n"
                             "Uid:\t1000\t1001\t1002\t1003\nGid:\t2000\t2001\t2002\t2003\n"
                             "FDSize:\t64\nGroups:\t4 24 2000 \n";
  if (EffectiveId(Bytes(status), "Uid:") != 1001u || EffectiveId(Bytes(status), "Gid:") != 2001u ||
      SupplementaryGroups(Bytes(status)) != std::vector<uint32_t>{4, 24, 2000}) {
    std::abort();
  }
  return 0;
}
