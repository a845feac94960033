// Fuzzes the location-migration reply: the first line is the Retry-After header (none when the
// input has no newline), the rest the body. Only the operation's own refusal may come out, and an
// accepted migration is for the requested device with a wait the client can honour.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "app/account/api_exception.h"
#include "app/account/api_operation_replies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::app;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<std::string_view> retry_after;
  std::string_view body = input;
  if (const size_t newline = input.find('\n'); newline != std::string_view::npos) {
    retry_after = input.substr(0, newline);
    body = input.substr(newline + 1);
  }
  const UtcInstant now = UtcInstant(std::chrono::seconds(1'796'000'000));
  try {
    const LocationMigration migration = MigrationFromReply(body, retry_after, now, "dev-1");
    if (migration.device_id != "dev-1" || migration.retry_after_seconds < 0 ||
        migration.retry_after_seconds > 120) {
      std::abort();
    }
  } catch (const ApiException& error) {
    if (error.status_code() != 502 || error.error_code() != kInvalidMigrationResponse) std::abort();
  }
  return 0;
}
