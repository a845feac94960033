// Runs a network tool (ip, nft) for the test lab and waits for it: the lab's way to build and tear
// down namespaces, links and addresses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivovpn::platform {

// Runs argv[0] found on PATH with the arguments; kErrorSuccess when it exits 0, else
// kErrorGenFailure with its standard output and error in `output` (also filled on success).
uint32_t RunLabCommand(const std::vector<std::string>& argv, std::string* output = nullptr);

}  // namespace kivovpn::platform
