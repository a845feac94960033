#include "windows/runner/common/runtime/file_signature.h"

#include "windows/runner/common/integrity/authenticode.h"
#include "windows/runner/common/integrity/opened_file.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::runtime {

uint32_t VerifyFileSignature(const std::filesystem::path& path, const platform::SystemPaths& paths) {
  integrity::OpenedFile file;
  if (!integrity::OpenRegularFile(file, path, /*lock_folders=*/false)) {
    const uint32_t error = platform::GetLastError();
    return error != platform::kErrorSuccess ? error : platform::kErrorFileNotFound;
  }
  return integrity::QuerySignatureStatus(file, paths);
}

bool VerifyOwnSignature(const platform::SystemPaths& paths) {
  const auto own_path = platform::TryGetModulePath();
  return own_path && VerifyFileSignature(*own_path, paths) == platform::kErrorSuccess;
}

}  // namespace kivovpn::runtime
