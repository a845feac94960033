/*
 * Tests the folder from its path down to its content: form of the path, real directory, path
 * safety, volume, then the marker file, with the first failed test returning false.
 */
#include "windows/runner/common/update/portable_target.h"

#include <algorithm>
#include <array>
#include <optional>

#include "windows/runner/common/integrity/opened_file.h"
#include "windows/runner/common/runtime/safe_path.h"
#include "windows/runner/platform/files/held_file.h"
#include "windows/runner/platform/files/volume.h"

namespace kivovpn::update {

bool CheckPortableTarget(const std::filesystem::path& folder) {
  if (!folder.is_absolute() || folder == folder.root_path()) return false;
  if (!platform::HeldFile::Open(folder, platform::HeldKind::kDirectory).IsOpen()) return false;
  if (!runtime::IsSafeAbsolutePath(folder.native())) return false;
  if (!platform::IsFixedAclVolume(folder)) return false;

  integrity::OpenedFile marker;
  if (!integrity::OpenRegularFile(marker, folder / kPortableMarkerName, /*lock_folders=*/true)) {
    return false;
  }
  const std::optional<uint64_t> size = marker.Size();
  // The exact size is required first, because the read below covers only the expected length and
  // would not notice extra bytes after it.
  if (!size || *size != kPortableMarkerText.size()) return false;
  std::array<uint8_t, kPortableMarkerText.size()> content{};
  return marker.file().ReadAt(0, content) &&
         std::equal(content.begin(), content.end(), kPortableMarkerText.begin(),
                    [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
}

}  // namespace kivovpn::update
