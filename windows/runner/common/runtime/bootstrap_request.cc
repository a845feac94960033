/*
 * Turns the bootstrap request into its fixed 24 bytes and back, and builds the answer and the pipe
 * name. Encoder and parser share one layout: six little-endian 32-bit words at offsets 0, 4, 8,
 * 12, 16 and 20. The parser checks the length alone, so its caller has to judge magic, version and
 * error.
 */
#include "windows/runner/common/runtime/bootstrap_request.h"

#include <vector>

#include "windows/runner/common/integrity/hex_id.h"
#include "windows/runner/platform/core/little_endian.h"

namespace kivovpn::runtime {

std::array<uint8_t, kBootstrapRequestSize> EncodeBootstrapRequest(const BootstrapRequest& request) {
  std::vector<uint8_t> out;
  out.reserve(kBootstrapRequestSize);
  platform::AppendLe32(out, request.magic);
  platform::AppendLe32(out, request.version);
  platform::AppendLe32(out, request.error);
  platform::AppendLe32(out, request.broker_pid);
  // Low half first; the parser rejoins the two words from offsets 16 and 20.
  platform::AppendLe32(out, static_cast<uint32_t>(request.broker_handle));
  platform::AppendLe32(out, static_cast<uint32_t>(request.broker_handle >> 32));
  std::array<uint8_t, kBootstrapRequestSize> bytes{};
  // Reads out at 24 positions, so the appends above must add up to kBootstrapRequestSize when a
  // field changes.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = out[i];
  return bytes;
}

std::optional<BootstrapRequest> ParseBootstrapRequest(std::span<const uint8_t> bytes) {
  if (bytes.size() != kBootstrapRequestSize) return std::nullopt;
  BootstrapRequest request;
  request.magic = platform::LoadLe32(bytes, 0);
  request.version = platform::LoadLe32(bytes, 4);
  request.error = platform::LoadLe32(bytes, 8);
  request.broker_pid = platform::LoadLe32(bytes, 12);
  // The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  request.broker_handle =
      platform::LoadLe32(bytes, 16) | static_cast<uint64_t>(platform::LoadLe32(bytes, 20)) << 32;
  return request;
}

std::array<uint8_t, kBootstrapAnswerSize> BootstrapAnswer() {
  // Lowest byte first, so 0x4256494B goes out as 4B 49 56 42.
  return {static_cast<uint8_t>(kBootstrapMagic), static_cast<uint8_t>(kBootstrapMagic >> 8),
          static_cast<uint8_t>(kBootstrapMagic >> 16), static_cast<uint8_t>(kBootstrapMagic >> 24)};
}

std::string PortableBootstrapPipeName(uint32_t client_pid, std::string_view token) {
  if (client_pid == 0 || !integrity::IsLowerHex32(token)) return {};
  return std::string(kPortableBootstrapPipePrefix) + std::to_string(client_pid) + "-" +
         std::string(token);
}

}  // namespace kivovpn::runtime
