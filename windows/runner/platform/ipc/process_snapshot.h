// Every process of the machine as a snapshot lists it: its id and the command name the system
// reports for it (the first 15 bytes of the program's file name unless the process changed it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivovpn::platform {

struct ProcessSnapshotEntry {
  uint32_t pid = 0;
  std::string name;
};

// The processes of this process's PID namespace (its /proc). A process that ends while it is read
// is left out. 0, or the error of listing /proc itself.
uint32_t TakeProcessSnapshot(std::vector<ProcessSnapshotEntry>& processes);

}  // namespace kivovpn::platform
