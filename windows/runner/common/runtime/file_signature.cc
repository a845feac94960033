/*
 * Opens a file as a regular file and asks for its signature status, either directly or through a
 * caching verifier. Both overloads go through OpenForCheck, so a failed open comes back in the
 * same return value as a signature status, and 0 alone means valid.
 */
#include "windows/runner/common/runtime/file_signature.h"

#include "windows/runner/common/integrity/authenticode.h"
#include "windows/runner/common/integrity/opened_file.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::runtime {

namespace {

// The file held for a check; else the open's error.
uint32_t OpenForCheck(const std::filesystem::path& path, integrity::OpenedFile& file) {
  if (integrity::OpenRegularFile(file, path, /*lock_folders=*/false)) return platform::kErrorSuccess;
  // Read straight after the failed open, before another call can replace it. When no error was
  // recorded, a substitute is returned, because 0 would read as a valid signature.
  const uint32_t error = platform::GetLastError();
  return error != platform::kErrorSuccess ? error : platform::kErrorFileNotFound;
}

}  // namespace

uint32_t VerifyFileSignature(const std::filesystem::path& path, const platform::SystemPaths& paths) {
  integrity::OpenedFile file;
  if (const uint32_t error = OpenForCheck(path, file)) return error;
  return integrity::QuerySignatureStatus(file, paths);
}

uint32_t VerifyFileSignature(const std::filesystem::path& path,
                             integrity::SignatureVerifier& signatures) {
  integrity::OpenedFile file;
  if (const uint32_t error = OpenForCheck(path, file)) return error;
  return signatures.Verify(file);
}

bool VerifyOwnSignature(const platform::SystemPaths& paths) {
  const auto own_path = platform::TryGetModulePath();
  // An unknown own path counts as a failed check; the test comes first, so an empty optional is
  // not dereferenced.
  return own_path && VerifyFileSignature(*own_path, paths) == platform::kErrorSuccess;
}

}  // namespace kivovpn::runtime
