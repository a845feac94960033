// The parent of another process, as tests need it to reach a process that no API of the product
// names (a service's supervisor).
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace kivovpn::platform {

// From the process's stat line: the fourth field, after the command in brackets. 0 when unknown.
inline uint32_t ParentProcessId(uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(line.substr(name_end + 1));
  std::string state;
  uint32_t parent = 0;
  fields >> state >> parent;
  return parent;
}

}  // namespace kivovpn::platform
