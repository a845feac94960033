/*
 * Builds a DNS query: BuildDnsQuery checks and normalises the name, then writes the header, the
 * name through AppendDnsName, and the type and class.
 */
#include "windows/runner/service/wireguard/dns_query.h"

#include <string>

#include "windows/runner/common/account_service/host_name.h"

namespace kivovpn::wireguard {
namespace {

constexpr uint16_t kFlagRecursionDesired = 0x0100;

void PutU16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

}  // namespace

void AppendDnsName(std::vector<uint8_t>& out, std::string_view name) {
  // "a.bc" becomes 1 'a' 2 'b' 'c' 0; a trailing dot adds no label, as nothing is left after it.
  while (!name.empty()) {
    const size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out.push_back(0);
}

std::vector<uint8_t> BuildDnsQuery(uint16_t id, uint16_t type, std::string_view name) {
  std::string normalised;
  if (!IsValidHostName(name, normalised)) return {};
  std::vector<uint8_t> query;
  // The encoded name is two bytes longer than its text (first length, closing zero); type and
  // class take four.
  query.reserve(kDnsHeaderSize + normalised.size() + 6);
  for (const uint16_t word :
       {id, kFlagRecursionDesired, uint16_t{1}, uint16_t{0}, uint16_t{0}, uint16_t{0}}) {
    PutU16(query, word);
  }
  AppendDnsName(query, normalised);
  PutU16(query, type);
  PutU16(query, kDnsClassIn);
  return query;
}

}  // namespace kivovpn::wireguard
