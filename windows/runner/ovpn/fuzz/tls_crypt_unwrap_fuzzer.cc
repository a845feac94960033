// Fuzzes the client's unwrap of untrusted control packets. The first input byte picks whether
// the rest is taken as is or first wrapped by a server with the same key, so the fuzzer also
// reaches the body decoder behind a valid tag.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "windows/runner/ovpn/control_packet.h"
#include "windows/runner/ovpn/tls_crypt.h"
#include "windows/runner/platform/fakes/clock_fake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::ovpn;
  if (size == 0) return 0;
  std::vector<uint8_t> kc(256);
  for (size_t i = 0; i < kc.size(); ++i) kc[i] = static_cast<uint8_t>(i);
  kivovpn::platform::FakeClock clock;
  auto client = TlsCrypt::Create(TlsCryptRole::kClient, kc, {}, 1, kTlsCryptV2ClientFirstPacketId,
                                 clock);
  auto server = TlsCrypt::Create(TlsCryptRole::kServer, kc, {}, 1, 1, clock);
  if (!client || !server) std::abort();
  const std::span<const uint8_t> input(data + 1, size - 1);
  std::vector<uint8_t> packet;
  if (data[0] & 1) {
    const auto header = ParseControlHeader(input);
    if (!header) return 0;
    if (!server->Wrap(*header, input.subspan(kControlHeaderSize), packet)) std::abort();
  } else {
    packet.assign(input.begin(), input.end());
  }
  std::vector<uint8_t> body;
  const auto unwrapped = client->Unwrap(packet, body);
  if (!unwrapped) return 0;
  if (data[0] & 1) {
    if (!std::equal(body.begin(), body.end(), input.begin() + kControlHeaderSize, input.end())) {
      std::abort();
    }
    if (client->Unwrap(packet, body)) std::abort();  // the same packet twice is a replay
  }
  (void)ParseControlBody(unwrapped->header.opcode, body);
  return 0;
}
