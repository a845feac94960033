// Fuzzes what the service manager reads from another process or the disk: control channel
// messages (word messages of every kind and length, the start arguments) and the status record.
// Whatever is accepted must be written back to the same bytes (the record: read back the same).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/services/service_channel_linux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::platform;
  const std::span<const uint8_t> bytes(data, size);
  const auto kind = MessageKind(bytes);
  if (kind.has_value() != (size >= 4)) std::abort();
  if (kind) {
    const size_t count = (size - 4) / 4;
    if (const auto words = DecodeWords(bytes, *kind, count)) {
      const auto again = EncodeWords(*kind, *words);
      if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) std::abort();
      if (*kind == ChannelMessage::kStatus && words->size() == kStatusWords &&
          StatusWords(StatusFromWords(*words)) != *words) {
        std::abort();
      }
    }
  }
  if (const auto arguments = DecodeStart(bytes)) {
    const auto again = EncodeStart(*arguments);
    if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) std::abort();
  }
  ServiceStatusRecord record;
  if (ParseStatusRecord(bytes, record) == kErrorSuccess) {
    ServiceStatusRecord again;
    if (ParseStatusRecord(EncodeStatusRecord(record), again) != kErrorSuccess ||
        again.status != record.status || again.supervisor != record.supervisor) {
      std::abort();
    }
  }
  return 0;
}
