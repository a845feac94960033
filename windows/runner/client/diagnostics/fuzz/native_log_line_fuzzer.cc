// Any bytes as one line of the native diagnostic log: never a crash, and an accepted line always
// gives an event of the grammar's shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "windows/runner/client/diagnostics/native_log_line_parser.h"
#include "windows/runner/common/diagnostic_words/native_log_words.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::client::diagnostics;
  using namespace kivovpn::native_log;
  const std::optional<kivovpn::codec::TypedValueMap> event =
      ParseNativeDiagnosticLog(std::span<const uint8_t>(data, size));
  if (!event) return 0;
  const kivovpn::codec::TypedValue* timestamp = kivovpn::codec::Find(*event, "timestamp");
  const kivovpn::codec::TypedValue* area = kivovpn::codec::Find(*event, "area");
  const kivovpn::codec::TypedValue* name = kivovpn::codec::Find(*event, "event");
  if (timestamp == nullptr || area == nullptr || name == nullptr || !timestamp->AsString() ||
      timestamp->AsString()->size() != kNativeLogTimestampBytes ||
      !IsBrokerEventName(*area->AsString(), *name->AsString())) {
    std::abort();
  }
  return 0;
}
