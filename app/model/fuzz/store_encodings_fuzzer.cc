// Fuzzes the readers of the protected store's values with one text each: the security switches,
// the location id lists and the migration marker. Nothing but the marker's FormatError may leave a
// reader, and whatever a reader accepts is written back in a form that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/location_id_list.h"
#include "app/model/location_migration_marker.h"
#include "app/model/security_settings.h"
#include "app/runtime/failure.h"

namespace {

using kivovpn::app::DecodeLocationIds;
using kivovpn::app::EncodeLocationIds;

void CheckSecuritySettings(std::string_view text) {
  const auto settings = kivovpn::app::SecuritySettings::TryParse(text);
  if (!settings) return;
  const std::string stored = settings->ToStorageValue();
  if (kivovpn::app::SecuritySettings::TryParse(stored) != settings) std::abort();
  if (kivovpn::app::IsCurrentSecuritySettingsForm(text) && stored != text) std::abort();
}

void CheckLocationIds(std::string_view text) {
  const std::vector<std::string> ids = DecodeLocationIds(text);
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    if (id.empty() || id.find('\n') != std::string::npos || !seen.insert(id).second) std::abort();
  }
  if (DecodeLocationIds(EncodeLocationIds(ids)) != ids) std::abort();
}

void CheckMigrationMarker(std::string_view text) {
  std::optional<kivovpn::app::StoredLocationMigration> migration;
  try {
    migration = kivovpn::app::DecodeLocationMigrationMarker(text);
  } catch (const kivovpn::app::FormatError&) {
    return;
  }
  // Texts read from JSON are well-formed, so writing them back cannot fail.
  const std::string stored = kivovpn::app::EncodeLocationMigrationMarker(migration);
  if (kivovpn::app::DecodeLocationMigrationMarker(std::string_view(stored)) != migration) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckSecuritySettings(text);
  CheckLocationIds(text);
  CheckMigrationMarker(text);
  return 0;
}
