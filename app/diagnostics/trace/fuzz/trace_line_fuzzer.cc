// Fuzzes the reader of trace lines from disk and memory. Nothing may throw; an accepted line is
// ASCII, its event sanitises to itself, and its members are all whitelisted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/diagnostics/trace/trace_event.h"
#include "app/diagnostics/trace/trace_whitelist.h"

namespace {

using namespace kivovpn::app;

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::optional<Json> event = ParseTraceLine(line);
  if (!event) return 0;
  for (const char c : line) Require(static_cast<unsigned char>(c) < 0x80);
  const std::optional<Json> again = SanitizeTraceEvent(*event);
  Require(again && *again == *event);
  Require(event->contains("area") && event->contains("event"));
  const TraceWhitelist& whitelist = TraceWhitelist::Get();
  for (const auto& [key, value] : event->items()) {
    if (key == "timestamp") continue;
    Require(whitelist.FindIdentifier(key) != nullptr || whitelist.FindNumber(key) != nullptr);
  }
  return 0;
}
