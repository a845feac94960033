/*
 * Writes the bytes to a temporary sibling, flushes and closes it, and only then renames it over
 * the destination, with a guard covering the returns in between.
 */
#include "windows/runner/platform/files/file_replace_whole.h"

#include <string>
#include <system_error>

#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/folder_entries.h"
#include "windows/runner/platform/files/temporary_file_guard.h"

namespace kivovpn::platform {

uint32_t ReplaceWholeFile(const FileReplace& files, const std::filesystem::path& path,
                          std::span<const uint8_t> bytes, std::string_view temporary_suffix,
                          WholeFileAccess access) {
  if (temporary_suffix.empty() || !path.has_filename()) return kErrorInvalidParameter;
  std::filesystem::path temporary = path;
  // += extends the name where /= would add a component: "a/x.json" with ".tmp" gives
  // "a/x.json.tmp", in the same folder as Replace needs.
  temporary += std::string(temporary_suffix);
  // The result is dropped because usually nothing is there; a leftover that stays makes CreateNew
  // fail.
  files.Remove(temporary);
  UniqueHandle file;
  if (const uint32_t error = files.CreateNew(temporary, file); error != kErrorSuccess) {
    return error;
  }
  TemporaryFileGuard guard(files, temporary);
  if (access == WholeFileAccess::kReadableByAll) {
    std::error_code failed;
    // Done before the rename, so the destination never appears with the narrower 0600.
    std::filesystem::permissions(
        temporary,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
            std::filesystem::perms::group_read | std::filesystem::perms::others_read,
        failed);
    if (failed) return kErrorAccessDenied;
  }
  // Ten bytes may go as 6 and then 4. Empty input skips the loop and gives an empty file.
  for (size_t done = 0; done < bytes.size();) {
    size_t written = 0;
    if (const uint32_t error = files.Write(file, bytes.subspan(done), written);
        error != kErrorSuccess) {
      return error;
    }
    // No progress without an error would otherwise loop forever.
    if (written == 0) return kErrorWriteFault;
    done += written;
  }
  if (const uint32_t error = files.Flush(file); error != kErrorSuccess) return error;
  // A write that failed late shows at the close.
  if (const uint32_t error = CloseFile(file); error != kErrorSuccess) return error;
  if (const uint32_t error = files.Replace(temporary, path); error != kErrorSuccess) return error;
  guard.Keep();
  return kErrorSuccess;
}

}  // namespace kivovpn::platform
