/*
 * Converts the endpoint record to and from its fixed byte layout and builds the pipe name from it.
 * Serialize and Parse use the same offsets and must change together. Parse checks the size alone,
 * so a caller has to ask IsValid before relying on the fields.
 */
#include "windows/runner/common/broker_pipe/broker_endpoint_record.h"

#include "windows/runner/platform/core/lower_hex.h"

namespace kivovpn::broker_pipe {
namespace {

// Follows three 4-byte fields; 12 + 32 random bytes give the 44 of the record.
constexpr size_t kRandomOffset = 12;

// Does no bounds check: the caller guarantees four bytes from `offset`, as Parse does by checking
// the size first.
uint32_t ReadLe32(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

// Lowest byte first whatever the host's byte order: version 2 becomes 02 00 00 00.
void WriteLe32(std::span<uint8_t> bytes, size_t offset, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

bool BrokerEndpointRecord::IsValid() const {
  return magic == kBrokerEndpointMagic && version == kBrokerEndpointVersion && process_id != 0;
}

std::array<uint8_t, kBrokerEndpointRecordSize> BrokerEndpointRecord::Serialize() const {
  std::array<uint8_t, kBrokerEndpointRecordSize> bytes{};
  WriteLe32(bytes, 0, magic);
  WriteLe32(bytes, 4, version);
  WriteLe32(bytes, 8, process_id);
  for (size_t i = 0; i < random.size(); ++i) bytes[kRandomOffset + i] = random[i];
  return bytes;
}

std::optional<BrokerEndpointRecord> BrokerEndpointRecord::Parse(std::span<const uint8_t> bytes) {
  if (bytes.size() != kBrokerEndpointRecordSize) return std::nullopt;
  BrokerEndpointRecord record;
  record.magic = ReadLe32(bytes, 0);
  record.version = ReadLe32(bytes, 4);
  record.process_id = ReadLe32(bytes, 8);
  for (size_t i = 0; i < record.random.size(); ++i) record.random[i] = bytes[kRandomOffset + i];
  return record;
}

std::string FormatBrokerPipeName(const BrokerEndpointRecord& record) {
  if (!record.IsValid()) return {};
  std::string name(kBrokerPipeNamePrefix);
  platform::AppendLowerHex(name, record.random);
  return name;
}

}  // namespace kivovpn::broker_pipe
