// Fuzzes the reader of an NRPT rule's "GenericDNSServers" value over untrusted value bytes, and
// checks the limits every accepted list keeps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "windows/runner/service/network/nrpt_rule_servers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto servers = kivovpn::network::ParseNrptServerList(std::span<const uint8_t>(data, size));
  if (!servers) return 0;
  if (servers->size() > 16 || size > 2048) std::abort();
  for (const auto& server : *servers) {
    if (server.prefix_length != 0) std::abort();
  }
  return 0;
}
