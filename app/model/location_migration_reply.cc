// The reader of the location-migration reply.
#include <cmath>

#include "app/model/models.h"
#include "app/model/reply_fields.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

constexpr size_t kMaxId = 128;
constexpr int64_t kDefaultRetrySeconds = 2;
constexpr int64_t kMaxRetrySeconds = 120;

[[noreturn]] void Refuse() { throw FormatError("Migration d’emplacement invalide."); }

// A missing id and one that breaks the identifier form or the length limit end in the same
// refusal.
std::string IdText(const Json& object, std::string_view key) {
  std::optional<std::string> text = TextMember(object, key);
  if (!text || !IsIdentifierText(*text, kMaxId)) Refuse();
  return std::move(*text);
}

std::optional<LocationMigrationStatus> StatusFromApi(std::string_view text) {
  if (text == "draining") return LocationMigrationStatus::kDraining;
  if (text == "activating") return LocationMigrationStatus::kActivating;
  if (text == "ready") return LocationMigrationStatus::kReady;
  if (text == "blocked") return LocationMigrationStatus::kBlocked;
  return std::nullopt;
}

// The body's wait: an integer, or a number without a fraction part (3.0 is 3); a number with a
// fraction, or anything else, counts as absent. Values far outside the range stay outside it.
std::optional<int64_t> BodyRetrySeconds(const Json& object) {
  const Json* value = FindMember(object, "retry_after_seconds");
  if (value == nullptr) return std::nullopt;
  // Tested before the signed case because is_number_integer() is also true for unsigned numbers,
  // and a value above INT64_MAX would not survive the conversion to int64_t. Anything above 120
  // becomes 121, which FromJson refuses.
  if (value->is_number_unsigned()) {
    return value->get<uint64_t>() > static_cast<uint64_t>(kMaxRetrySeconds) ? kMaxRetrySeconds + 1
                                                                            : value->get<int64_t>();
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  if (value->is_number_float()) {
    const double seconds = value->get<double>();
    // 2.5 counts as absent, so FromJson falls back to the default of 2 seconds.
    if (!std::isfinite(seconds) || std::trunc(seconds) != seconds) return std::nullopt;
    // The range is tested before the cast, since converting a double that int64_t cannot hold is
    // undefined. -1 and 121 stand for "out of range", so that the reply is refused instead of
    // getting the default.
    if (seconds < 0) return -1;
    if (seconds > kMaxRetrySeconds) return kMaxRetrySeconds + 1;
    return static_cast<int64_t>(seconds);
  }
  return std::nullopt;
}

}  // namespace

LocationMigration LocationMigration::FromJson(const Json& object,
                                              std::string_view requested_device_id,
                                              std::optional<int64_t> retry_after_header) {
  LocationMigration migration;
  migration.migration_id = IdText(object, "migration_id");
  migration.device_id = IdText(object, "device_id");
  // A reply about another device must not be taken for this one's migration.
  if (migration.device_id != requested_device_id) Refuse();
  migration.source_location_id = IdText(object, "source_location_id");
  migration.target_location_id = IdText(object, "target_location_id");
  // A missing status becomes the empty text, which is no known status, so the check below refuses
  // both cases.
  const std::optional<LocationMigrationStatus> status =
      StatusFromApi(TextMember(object, "status").value_or(""));
  if (!status) Refuse();
  migration.status = *status;
  // The reply's Retry-After header wins over the body, even when the body's value would pass.
  const int64_t retry = retry_after_header
                            ? *retry_after_header
                            : BodyRetrySeconds(object).value_or(kDefaultRetrySeconds);
  // 0 and 120 still pass. The header is held to the same range: a header of 121 refuses the reply
  // even if the body says 5.
  if (retry < 0 || retry > kMaxRetrySeconds) Refuse();
  migration.retry_after_seconds = retry;
  return migration;
}

}  // namespace kivovpn::app
