#include "windows/runner/platform/files/file_replace_whole.h"

#include <string>
#include <system_error>
#include <utility>

#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/folder_entries.h"

namespace kivovpn::platform {
namespace {

// Removes the new file on every way out but a completed move.
class TemporaryFile {
 public:
  TemporaryFile(const FileReplace& files, std::filesystem::path path)
      : files_(files), path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!path_.empty()) {
      LastErrorPreserver keep;
      files_.Remove(path_);
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  void Keep() { path_.clear(); }

 private:
  const FileReplace& files_;
  std::filesystem::path path_;
};

}  // namespace

uint32_t ReplaceWholeFile(const FileReplace& files, const std::filesystem::path& path,
                          std::span<const uint8_t> bytes, std::string_view temporary_suffix,
                          WholeFileAccess access) {
  if (temporary_suffix.empty() || !path.has_filename()) return kErrorInvalidParameter;
  std::filesystem::path temporary = path;
  temporary += std::string(temporary_suffix);
  files.Remove(temporary);
  UniqueHandle file;
  if (const uint32_t error = files.CreateNew(temporary, file); error != kErrorSuccess) {
    return error;
  }
  TemporaryFile guard(files, temporary);
  if (access == WholeFileAccess::kReadableByAll) {
    std::error_code failed;
    std::filesystem::permissions(
        temporary,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
            std::filesystem::perms::group_read | std::filesystem::perms::others_read,
        failed);
    if (failed) return kErrorAccessDenied;
  }
  for (size_t done = 0; done < bytes.size();) {
    size_t written = 0;
    if (const uint32_t error = files.Write(file, bytes.subspan(done), written);
        error != kErrorSuccess) {
      return error;
    }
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
