// The broker endpoint record: which pipe the running server listens on, as it publishes it in the
// machine registry (44 bytes, little-endian), and the pipe name derived from it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kivovpn::broker_pipe {

inline constexpr uint32_t kBrokerEndpointMagic = 0x32455056;  // "VPE2"
inline constexpr uint32_t kBrokerEndpointVersion = 2;
inline constexpr size_t kBrokerEndpointRandomSize = 32;
inline constexpr size_t kBrokerEndpointRecordSize = 44;
inline constexpr std::string_view kBrokerPipeNamePrefix = "\\\\.\\pipe\\KivoVPN-Service-v2-";

struct BrokerEndpointRecord {
  uint32_t magic = kBrokerEndpointMagic;
  uint32_t version = kBrokerEndpointVersion;
  uint32_t process_id = 0;  // the pipe server's
  std::array<uint8_t, kBrokerEndpointRandomSize> random{};

  // Magic, version 2 and a process id.
  bool IsValid() const;
  std::array<uint8_t, kBrokerEndpointRecordSize> Serialize() const;
  // Exactly 44 bytes, else empty; the fields are taken as they are (IsValid judges them).
  static std::optional<BrokerEndpointRecord> Parse(std::span<const uint8_t> bytes);

  bool operator==(const BrokerEndpointRecord&) const = default;
};

// The prefix and the random bytes as 64 lowercase hex digits; empty for an invalid record.
std::string FormatBrokerPipeName(const BrokerEndpointRecord& record);

}  // namespace kivovpn::broker_pipe
