// Fuzzes the error reply of the account service: a Retry-After header (seconds or an HTTP date)
// and an error envelope. Nothing may escape, and the exception keeps its shape whatever came in.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "app/account/api_exception.h"
#include "app/account/http_date.h"
#include "app/account/retry_after.h"

namespace {

using namespace kivovpn::app;

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace std::chrono;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The header is the first line, the body the rest; no line break: no header.
  const size_t line_end = input.find('\n');
  const std::optional<std::string_view> header =
      line_end == std::string_view::npos
          ? std::nullopt
          : std::optional<std::string_view>(input.substr(0, line_end));
  const std::string_view body =
      line_end == std::string_view::npos ? input : input.substr(line_end + 1);
  const UtcInstant now = sys_days(year(2026) / 12 / 15) + 12h;

  if (header) {
    if (const std::optional<UtcInstant> date = ParseHttpDate(*header, now)) {
      // Every form names a whole second.
      Require(*date == floor<seconds>(*date));
    }
  }
  const std::optional<int64_t> from_header = RetryAfterFromHeader(header, now);
  Require(!from_header || (*from_header >= 0 && *from_header <= kMaxRetryAfterSeconds));

  const ApiException e = ApiException::FromResponse(body, now, header, 429);
  Require(e.status_code() == 429 && e.diagnostic_http_status() == 429);
  Require(IsStableErrorCode(e.error_code()));
  Require(!e.retry_after_seconds() ||
          (*e.retry_after_seconds() >= 0 && *e.retry_after_seconds() <= kMaxRetryAfterSeconds));
  // The header's value, when it has one, wins over the body's.
  if (from_header) Require(e.retry_after_seconds() == from_header);
  Require(!e.local_diagnostic_code() && !e.diagnostic_windows_error());
  Require(!e.ToString().empty() && !e.diagnostic_failure_code().empty());
  return 0;
}
