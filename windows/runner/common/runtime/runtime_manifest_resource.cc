/*
 * Reads the manifest resource out of an executable and hands its bytes to ParseRuntimeManifest.
 * The overload for a path only opens the file and passes it to the overload for an open file,
 * which does all the reading. Every exit goes through Finish, so the code given back and the last
 * error agree.
 */
#include "windows/runner/common/runtime/runtime_manifest_resource.h"

#include <optional>
#include <vector>

#include "windows/runner/common/integrity/opened_file.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/held_file.h"
#include "windows/runner/platform/security/executable_image.h"

namespace kivovpn::runtime {
namespace {

bool Finish(bool accepted, uint32_t result, uint32_t* code) {
  if (code != nullptr) *code = result;
  platform::SetLastError(result);
  return accepted;
}

}  // namespace

bool LoadRuntimeManifestResource(const std::filesystem::path& path, RuntimeManifest* manifest,
                                 uint32_t* code) {
  if (manifest == nullptr) return Finish(false, platform::kErrorInvalidData, code);
  // The file and the folders above it stay held until the manifest has been parsed.
  integrity::OpenedFile file;
  if (!integrity::OpenRegularFile(file, path, /*lock_folders=*/true)) {
    return Finish(false, platform::kErrorAccessDenied, code);
  }
  return LoadRuntimeManifestResource(file, manifest, code);
}

bool LoadRuntimeManifestResource(const integrity::OpenedFile& file, RuntimeManifest* manifest,
                                 uint32_t* code) {
  if (manifest == nullptr) return Finish(false, platform::kErrorInvalidData, code);
  if (!file.IsOpen()) return Finish(false, platform::kErrorAccessDenied, code);
  const platform::HeldFileSource source(file.file());
  const std::optional<platform::ExecutableImage> image =
      source.ok() ? platform::ExecutableImage::Read(source) : std::nullopt;
  if (!image) {
    // Taken before Finish overwrites the last error. A failed read that left it at 0 becomes
    // kErrorBadExeFormat, so a refusal never carries the success code.
    const uint32_t error = platform::GetLastError();
    return Finish(false, error != platform::kErrorSuccess ? error : platform::kErrorBadExeFormat,
                  code);
  }
  const std::optional<std::vector<uint8_t>> resource =
      image->LoadResource(kRuntimeManifestResourceId, kMaxManifestBytes);
  // A missing resource never reaches the parser. The parser's own code is not asked for, because
  // its one failure code is the same kErrorInvalidData.
  if (!resource || !ParseRuntimeManifest(*resource, manifest)) {
    return Finish(false, platform::kErrorInvalidData, code);
  }
  return Finish(true, platform::kErrorSuccess, code);
}

}  // namespace kivovpn::runtime
