// What a trace line read back from disk or memory may hold: for each identifier key the closed set
// of admitted values, and for each numeric key its range. Everything else marks the line as not
// the module's own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace kivovpn::app {

struct TraceIdentifierKey {
  std::string_view key;
  std::set<std::string, std::less<>> values;
};

struct TraceNumericKey {
  std::string_view key;
  int64_t minimum;
  int64_t maximum;
};

class TraceWhitelist {
 public:
  // Built on first use from the tables of the codes and stages the module traces; never changes.
  static const TraceWhitelist& Get();

  // In their order on a line: area, event, stage, code, family, error_kind, reason.
  std::span<const TraceIdentifierKey> identifiers() const { return identifiers_; }
  // duration_ms, windows_error, tls_error, trust_status, http_status, request_id, connection_id,
  // attempt, count, bytes.
  std::span<const TraceNumericKey> numbers() const;

  const TraceIdentifierKey* FindIdentifier(std::string_view key) const;
  const TraceNumericKey* FindNumber(std::string_view key) const;

 private:
  TraceWhitelist();

  std::array<TraceIdentifierKey, 7> identifiers_;
};

}  // namespace kivovpn::app
