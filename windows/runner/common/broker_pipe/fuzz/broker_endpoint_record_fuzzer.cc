// Fuzzes the reader of the broker endpoint record over untrusted registry value bytes: only a
// 44-byte value is read, a record read writes back to the same bytes, and the pipe name made
// from it is empty exactly for an invalid record, else the prefix and the random bytes in hex.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "windows/runner/common/broker_pipe/broker_endpoint_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace bp = kivovpn::broker_pipe;
  const std::span<const uint8_t> bytes(data, size);
  const auto record = bp::BrokerEndpointRecord::Parse(bytes);
  if (record.has_value() != (size == bp::kBrokerEndpointRecordSize)) std::abort();
  if (!record) return 0;
  const auto written = record->Serialize();
  if (!std::equal(written.begin(), written.end(), bytes.begin(), bytes.end())) std::abort();
  if (bp::BrokerEndpointRecord::Parse(written) != record) std::abort();
  const bool valid = record->magic == bp::kBrokerEndpointMagic &&
                     record->version == bp::kBrokerEndpointVersion && record->process_id != 0;
  if (record->IsValid() != valid) std::abort();
  const std::string name = bp::FormatBrokerPipeName(*record);
  if (!valid) {
    if (!name.empty()) std::abort();
    return 0;
  }
  if (!name.starts_with(bp::kBrokerPipeNamePrefix) ||
      name.size() != bp::kBrokerPipeNamePrefix.size() + 2 * bp::kBrokerEndpointRandomSize) {
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < bp::kBrokerEndpointRandomSize; ++i) {
    const char* digits = name.data() + bp::kBrokerPipeNamePrefix.size() + 2 * i;
    if (digits[0] != kHex[record->random[i] >> 4] || digits[1] != kHex[record->random[i] & 0xF]) {
      std::abort();
    }
  }
  return 0;
}
