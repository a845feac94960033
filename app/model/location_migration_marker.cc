/*
 * Converts the resume marker between its record and JSON. One table of names and member pointers
 * drives both directions, so writer and reader cover the same fields. Decoding checks the outer
 * object first, then the record, and has a separate message for each; the text overload parses and
 * hands over to the other.
 */
#include "app/model/location_migration_marker.h"

#include "app/model/json_document.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

constexpr int kMarkerVersion = 1;

// Json keeps insertion order, so the table's order is also the order of the written members.
struct Field {
  const char* name;
  std::string StoredLocationMigration::*member;
};
// In the marker's order.
constexpr Field kFields[] = {
    {"id", &StoredLocationMigration::id},
    {"device", &StoredLocationMigration::device},
    {"target", &StoredLocationMigration::target},
    {"user", &StoredLocationMigration::user},
};

}  // namespace

std::string EncodeLocationMigrationMarker(const std::optional<StoredLocationMigration>& migration) {
  Json marker = Json::object();
  marker["version"] = kMarkerVersion;
  if (migration) {
    Json record = Json::object();
    for (const Field& field : kFields) record[field.name] = (*migration).*field.member;
    marker["migration"] = std::move(record);
  } else {
    marker["migration"] = nullptr;
  }
  // dump() throws on text that is not valid UTF-8; callers get the module's FormatError instead.
  try {
    return marker.dump();
  } catch (const Json::exception&) {
    throw FormatError(kInvalidMigrationMarker);
  }
}

std::optional<StoredLocationMigration> DecodeLocationMigrationMarker(const Json& document) {
  // Compared as a number: 1.0 is the same version.
  if (!document.is_object() || !document.contains("version") || document["version"] != 1 ||
      !document.contains("migration")) {
    throw FormatError(kInvalidMigrationMarker);
  }
  // The const operator[] needs an existing key, which the test above ensures.
  const Json& record = document["migration"];
  if (record.is_null()) return std::nullopt;
  if (!record.is_object()) throw FormatError(kInvalidMigrationMarker);

  StoredLocationMigration migration;
  for (const Field& field : kFields) {
    const auto value = record.find(field.name);
    // The order matters: the end iterator must not be dereferenced, and get_ref throws on a value
    // that is not a string.
    if (value == record.end() || !value->is_string() ||
        value->get_ref<const std::string&>().empty()) {
      throw FormatError(kIncompleteMigrationMarker);
    }
    migration.*field.member = value->get<std::string>();
  }
  return migration;
}

std::optional<StoredLocationMigration> DecodeLocationMigrationMarker(std::string_view stored) {
  return DecodeLocationMigrationMarker(ParseJsonDocument(stored));
}

}  // namespace kivovpn::app
