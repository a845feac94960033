// Links for tests inside a namespace of their own (ScratchNamespace): names no other test on the
// machine uses, and the `ip` tool run inside that namespace.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivovpn::platform {

// "kv", this process's id, a counter and the tag: at most 15 characters, unique machine-wide.
std::string UniqueLinkName(char tag);

// Runs `ip -n <namespace_name> <args>`; the result of RunLabCommand.
uint32_t IpInNamespace(const std::string& namespace_name, const std::vector<std::string>& args,
                       std::string* output = nullptr);

}  // namespace kivovpn::platform
