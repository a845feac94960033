// Fuzzes the reader of an NRPT rule's "GenericDNSServers" value over untrusted value bytes, checks
// the limits every accepted list keeps, and that the list written back in canonical text (as a
// rule would store it) reads as the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/service/network/nrpt_rule_servers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kivovpn::network::ParseNrptServerList;
  const auto servers = ParseNrptServerList(std::span<const uint8_t>(data, size));
  if (!servers) return 0;
  if (servers->size() > 16 || size > 2048) std::abort();
  std::string written;
  for (const auto& server : *servers) {
    if (server.prefix_length != 0) std::abort();
    if (!written.empty()) written += ';';
    written += kivovpn::platform::FormatIpAddress(server.address);
  }
  const auto reread = ParseNrptServerList(
      std::span(reinterpret_cast<const uint8_t*>(written.data()), written.size()));
  if (!reread || *reread != *servers) std::abort();
  return 0;
}
