/*
 * Reads the store's answer into a queue state and refuses it as a whole when any part breaks a
 * rule. FromMap checks the top-level fields, lets ReadReport build each report, then tests the
 * queue's limits and reads the attempts and the retry time. Problems found here are thrown as
 * FormatError, so the caller never receives a half-filled state. Given the previous state, it
 * copies reports whose id and bytes are unchanged instead of parsing them again. The two time
 * conversions are also what the store's calls rely on.
 */
#include "app/diagnostics/queue/diagnostics_store_state.h"

#include <algorithm>
#include <limits>
#include <set>
#include <span>
#include <string_view>
#include <utility>

#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

using codec::TypedValue;
using codec::TypedValueList;
using codec::TypedValueMap;

constexpr char kStateError[] = "Invalid diagnostic queue state.";
constexpr char kSizeError[] = "Invalid diagnostic queue size.";
constexpr char kAttemptError[] = "Invalid diagnostic attempt.";
constexpr char kBodyError[] = "Invalid diagnostic queue body.";
constexpr char kMetadataError[] = "Invalid diagnostic queue metadata.";
constexpr char kLimitsError[] = "Invalid diagnostic queue limits.";

// The value under `key`; null for a missing key, which the readers tell apart where it matters.
const TypedValue* Member(const TypedValueMap& map, std::string_view key) {
  return codec::Find(map, key);
}

// A missing key and a value that is no integer both come out as nullopt, so one test by the caller
// covers both.
std::optional<int64_t> IntMember(const TypedValueMap& map, std::string_view key) {
  const TypedValue* value = Member(map, key);
  return value != nullptr ? value->AsInt64() : std::nullopt;
}

std::optional<bool> BoolMember(const TypedValueMap& map, std::string_view key) {
  const TypedValue* value = Member(map, key);
  return value != nullptr ? value->AsBool() : std::nullopt;
}

// For the optional fields, null and a missing key mean the same.
bool IsNullOrMissing(const TypedValue* value) { return value == nullptr || value->IsNull(); }

// A parsed report of the previous state with this id and these very bytes.
const FrozenDiagnosticReport* Reusable(const DiagnosticsStoreState* previous,
                                       const TypedValueMap& entry,
                                       const std::vector<uint8_t>& bytes) {
  if (previous == nullptr) return nullptr;
  const TypedValue* id = Member(entry, "report_id");
  const std::string* text = id != nullptr ? id->AsString() : nullptr;
  if (text == nullptr) return nullptr;
  for (const QueuedDiagnosticReport& known : previous->reports()) {
    const std::span<const uint8_t> body = known.body.body();
    // The id alone is not enough: an entry with a known id but other bytes has to be parsed anew.
    if (known.report_id() == *text &&
        std::equal(body.begin(), body.end(), bytes.begin(), bytes.end())) {
      // Points into the previous state, so the caller must copy it while that state lives.
      // ReadReport does so at once.
      return &known.body;
    }
  }
  return nullptr;
}

QueuedDiagnosticReport ReadReport(const TypedValue& value, const DiagnosticsStoreState* previous,
                                  DiagnosticSupportCheck support) {
  const TypedValueMap* entry = value.AsMap();
  const TypedValue* body_value = entry != nullptr ? Member(*entry, "body") : nullptr;
  const std::vector<uint8_t>* bytes = body_value != nullptr ? body_value->AsByteArray() : nullptr;
  // Bytes can only be found through a map, so past this line `entry` is known not to be null.
  if (bytes == nullptr) throw FormatError(kBodyError);
  const FrozenDiagnosticReport* known = Reusable(previous, *entry, *bytes);
  // Only bytes not seen before go through FromBytes, which saves parsing the whole queue on each
  // reload.
  QueuedDiagnosticReport report{
      .body = known != nullptr ? *known : FrozenDiagnosticReport::FromBytes(*bytes, support)};

  const TypedValue* id = Member(*entry, "report_id");
  const std::string* id_text = id != nullptr ? id->AsString() : nullptr;
  const std::optional<bool> manual = BoolMember(*entry, "manual");
  const std::optional<int64_t> created_at = IntMember(*entry, "created_at");
  const std::optional<int64_t> expires_at = IntMember(*entry, "expires_at");
  const std::optional<int64_t> attempts = IntMember(*entry, "attempts");
  const std::optional<int64_t> automatic = IntMember(*entry, "automatic_attempts");
  const std::optional<bool> paused = BoolMember(*entry, "paused_for_auth");
  const int64_t created_ms = ToChannelMilliseconds(report.created_at());
  // The metadata must agree with the body it describes. An empty optional equals no value, so a
  // missing `manual` or `created_at` fails the same comparison as a wrong one. Creation times are
  // compared in whole milliseconds, since the channel carries nothing finer.
  if (id_text == nullptr || *id_text != report.report_id() || manual != report.manual() ||
      created_at != created_ms || !expires_at || !attempts || !automatic || !paused) {
    throw FormatError(kMetadataError);
  }

  const TypedValue* next = Member(*entry, "next_attempt_at");
  const TypedValue* terminal = Member(*entry, "terminal_code");
  std::optional<UtcInstant> next_at;
  if (!IsNullOrMissing(next)) {
    const std::optional<int64_t> ms = next->AsInt64();
    if (ms) next_at = FromChannelMilliseconds(*ms);
    // Catches both a value that is no integer and one outside the range of
    // FromChannelMilliseconds.
    if (!next_at) throw FormatError(kLimitsError);
  }
  // Automatic attempts are part of all attempts: 3 attempts with 2 automatic ones agree, 1 with 2
  // does not. Expiry must lie after creation, so with a creation at 1'000 an expiry of 1'000 is
  // refused and 1'001 accepted.
  if (*attempts < 0 || *automatic < 0 || *automatic > kMaxAutomaticDiagnosticAttempts ||
      *attempts < *automatic || *expires_at <= created_ms ||
      *expires_at - created_ms > kDiagnosticLifetimeMs ||
      (!IsNullOrMissing(terminal) && !terminal->IsString())) {
    throw FormatError(kLimitsError);
  }
  // Within a day of a creation time that is itself a valid time: always representable.
  report.expires_at = *FromChannelMilliseconds(*expires_at);
  report.attempts = *attempts;
  report.automatic_attempt_count = *automatic;
  report.next_attempt_at = next_at;
  report.paused_for_auth = *paused;
  // The type was checked with the limits above, so AsString has a string to return.
  if (!IsNullOrMissing(terminal)) report.terminal_code = *terminal->AsString();
  return report;
}

}  // namespace

// Rounds down, also before 1970: 1.5 ms becomes 1 and -1.5 ms becomes -2, where a plain cast would
// give -1.
int64_t ToChannelMilliseconds(UtcInstant time) {
  return std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
}

std::optional<UtcInstant> FromChannelMilliseconds(int64_t milliseconds) {
  // Within this limit a value can be multiplied by 1000, as a count of microseconds needs, without
  // overflowing int64_t. The limit itself is still accepted.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000;
  if (milliseconds > kLimit || milliseconds < -kLimit) return std::nullopt;
  return UtcInstant(std::chrono::milliseconds(milliseconds));
}

DiagnosticsStoreState DiagnosticsStoreState::FromMap(const TypedValue& reply,
                                                     const DiagnosticsStoreState* previous,
                                                     DiagnosticSupportCheck support) {
  const TypedValueMap* map = reply.AsMap();
  if (map == nullptr) throw FormatError(kStateError);
  const std::optional<bool> consent = BoolMember(*map, "automatic_consent");
  const std::optional<int64_t> notice = IntMember(*map, "notice_version");
  const TypedValue* reports = Member(*map, "reports");
  const TypedValue* attempts = Member(*map, "rate_attempts");
  // A missing notice version is unequal to 1 and fails too. Both lists must be present, though
  // they may be empty.
  if (!consent || notice != 1 || reports == nullptr || !reports->IsList() || attempts == nullptr ||
      !attempts->IsList()) {
    throw FormatError(kStateError);
  }

  DiagnosticsStoreState state;
  state.automatic_consent_ = *consent;
  std::set<std::string, std::less<>> ids;
  uint64_t total_bytes = 0;
  for (const TypedValue& entry : *reports->AsList()) {
    QueuedDiagnosticReport report = ReadReport(entry, previous, support);
    total_bytes += report.body.body().size();
    // A second report with the same id refuses the whole state, since the queue's operations
    // address a report by its id alone.
    if (!ids.insert(report.report_id()).second) throw FormatError(kSizeError);
    state.reports_.push_back(std::move(report));
  }
  // Tested once the list is read; a queue exactly at either limit passes.
  if (state.reports_.size() > kMaxQueuedDiagnosticReports ||
      total_bytes > kMaxQueuedDiagnosticBytes) {
    throw FormatError(kSizeError);
  }

  for (const TypedValue& entry : *attempts->AsList()) {
    const TypedValueMap* attempt = entry.AsMap();
    const std::optional<int64_t> at = attempt != nullptr ? IntMember(*attempt, "at") : std::nullopt;
    const std::optional<bool> automatic =
        attempt != nullptr ? BoolMember(*attempt, "automatic") : std::nullopt;
    const std::optional<UtcInstant> time = at ? FromChannelMilliseconds(*at) : std::nullopt;
    // A wrong entry type, a missing field and a time out of range all end as an empty optional, so
    // this one test covers them.
    if (!time || !automatic) throw FormatError(kAttemptError);
    state.rate_attempts_.push_back({.at = *time, .automatic = *automatic});
  }

  const TypedValue* retry_after = Member(*map, "retry_after_until");
  if (!IsNullOrMissing(retry_after)) {
    const std::optional<int64_t> ms = retry_after->AsInt64();
    if (ms) state.retry_after_until_ = FromChannelMilliseconds(*ms);
    // A missing or null time leaves the member empty. One that is present but unreadable is an
    // error, so it is not mistaken for "no wait".
    if (!state.retry_after_until_) throw FormatError(kStateError);
  }
  return state;
}

}  // namespace kivovpn::app
