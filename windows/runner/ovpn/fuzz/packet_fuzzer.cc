// Fuzzes the packet decoders over untrusted datagrams: the first byte, the control header and
// body, the server reset's records, the data header; every body accepted must encode back to
// the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "windows/runner/ovpn/control_packet.h"
#include "windows/runner/ovpn/data_packet_header.h"
#include "windows/runner/ovpn/early_negotiation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::ovpn;
  const std::span<const uint8_t> packet(data, size);
  (void)ParseEarlyNegotiation(packet);
  if (const auto data_packet = ParseDataPacket(packet)) {
    if (data_packet->header.size() + data_packet->payload.size() != size) std::abort();
    return 0;
  }
  const auto header = ParseControlHeader(packet);
  if (!header) return 0;
  const std::span<const uint8_t> rest = packet.subspan(kControlHeaderSize);
  const auto body = ParseControlBody(header->opcode, rest);
  if (!body) return 0;
  std::vector<uint8_t> again;
  if (!AppendControlBody(header->opcode, *body, again)) std::abort();
  if (again.size() != rest.size() || !std::equal(again.begin(), again.end(), rest.begin())) {
    std::abort();
  }
  if (header->opcode == Opcode::kControlHardResetServerV2) {
    (void)ParseEarlyNegotiation(body->payload);
  }
  return 0;
}
