// The resume marker of a running location migration as the protected store keeps it: compact JSON,
// {"version":1,"migration":{"id":…,"device":…,"target":…,"user":…}}, or the same object with
// "migration" null once none is running. Qt-free.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/model/models.h"

namespace kivovpn::app {

inline constexpr char kInvalidMigrationMarker[] = "Reprise de changement de serveur invalide.";
inline constexpr char kIncompleteMigrationMarker[] = "Reprise de changement de serveur incomplète.";

// Byte-exact: no blanks, the members in the order above. Throws FormatError when a field is not
// well-formed UTF-8 (it could not be read back).
std::string EncodeLocationMigrationMarker(const std::optional<StoredLocationMigration>& migration);

// None when the marker says no migration is running. Throws FormatError: kInvalidMigrationMarker
// for another version or shape, kIncompleteMigrationMarker for a missing, mistyped or empty field.
std::optional<StoredLocationMigration> DecodeLocationMigrationMarker(const Json& document);
// The stored text: a text that is not JSON fails with the JSON parse's FormatError.
std::optional<StoredLocationMigration> DecodeLocationMigrationMarker(std::string_view stored);

}  // namespace kivovpn::app
