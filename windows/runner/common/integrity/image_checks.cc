/*
 * Examines held program files as executable images, either for the x64 format alone or for an
 * acceptable version block. Both ReadFileVersion overloads end in ReadHeldFileVersion, one with a
 * file the caller already holds, the other with one opened just for the call. `version` is written
 * only after every test has passed, so a refusal leaves it as it was.
 */
#include "windows/runner/common/integrity/image_checks.h"

#include "windows/runner/platform/security/executable_image.h"

namespace kivovpn::integrity {
namespace {

bool ReadHeldFileVersion(const platform::HeldFile& file, RuntimeVersion& version,
                         bool require_product_name) {
  if (!file.IsOpen()) return false;
  const platform::HeldFileSource source(file);
  if (!source.ok()) return false;
  const std::optional<platform::ExecutableImage> image = platform::ExecutableImage::Read(source);
  if (!image) return false;
  const std::optional<platform::ImageVersionBlock> block = image->ReadVersionBlock();
  if (!block || block->file_type != platform::kImageFileTypeApplication) return false;
  const auto& [major, minor, patch, fourth] = block->file_version;
  if (fourth != 0 || major > kMaxVersionMajor || minor > kMaxVersionMinor) return false;
  if (require_product_name && block->product_name != kProductName) return false;
  version = RuntimeVersion{major, minor, patch};
  return true;
}

}  // namespace

bool IsX64Image(const platform::HeldFile& file) {
  if (!file.IsOpen()) return false;
  const platform::HeldFileSource source(file);
  return source.ok() && platform::IsX64Image(source);
}

bool ReadFileVersion(const OpenedFile& file, RuntimeVersion& version, bool require_product_name) {
  return ReadHeldFileVersion(file.file(), version, require_product_name);
}

bool ReadFileVersion(const std::filesystem::path& path, RuntimeVersion& version,
                     bool require_product_name) {
  // A failed open needs no test here, because ReadHeldFileVersion refuses a file that is not open.
  const platform::HeldFile file = platform::HeldFile::Open(path, platform::HeldKind::kRegularFile);
  return ReadHeldFileVersion(file, version, require_product_name);
}

}  // namespace kivovpn::integrity
