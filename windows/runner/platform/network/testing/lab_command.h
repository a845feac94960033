// Runs a network tool (ip, nft) for the test lab and waits for it: the lab's way to build and tear
// down namespaces, links and addresses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "windows/runner/platform/ipc/testing/test_child.h"

namespace kivovpn::platform {

// Runs argv[0] found on PATH with the arguments; kErrorSuccess when it exits 0, else
// kErrorGenFailure with its standard output and error in `output` (also filled on success).
uint32_t RunLabCommand(const std::vector<std::string>& argv, std::string* output = nullptr);

// Starts argv[0] found on PATH in a child that the caller kills or joins (a program that holds
// something until it is killed); its output goes where the test's goes.
std::unique_ptr<TestChild> StartLabCommand(const std::vector<std::string>& argv);

}  // namespace kivovpn::platform
