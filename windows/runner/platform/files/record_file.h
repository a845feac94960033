// One small record written to a regular file in a single call: appended, or replacing the file's
// content. For best-effort status and log files that other writers may append to at the same time.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "windows/runner/platform/core/unique_handle.h"

namespace kivovpn::platform {

enum class RecordWrite {
  kAppend,   // opened append-only, created when absent
  kReplace,  // created when absent, else overwritten in place and cut to the record's length
};

// Opens the path (following links, without blocking, so a FIFO or a device placed under the name
// cannot stall the writer), refuses any object that is not a regular file, writes the bytes in one
// call and closes the file. A replaced file is never truncated to nothing first: on ext4 a file cut
// to zero and written again is flushed at its close, milliseconds each time, and the broker
// replaces its stage file several times per request. Once the call returns the file holds exactly
// the record; a reader during the call may see the old record overwritten only in part.
// True only when every byte was written; else the thread's last error
// says why (kErrorAccessDenied for an object of another kind, kErrorDiskFull for a short write).
// The file is created with the default permissions of the process (or impersonated user).
bool WriteRecordFile(const std::filesystem::path& path, std::string_view bytes, RecordWrite mode);

// As WriteRecordFile, for the entry `name` of an open folder: the folder is not looked up again.
// kErrorInvalidParameter for a folder not open or a name that is not IsFolderEntryName.
bool WriteRecordFileIn(const UniqueHandle& folder, std::string_view name, std::string_view bytes,
                       RecordWrite mode);

// WriteRecordFileIn in two steps, for a writer that keeps the file open between its records: the
// open (the same checks; `status` is the opened file's), then each record written through it, the
// file's `size` before the record telling a replacement what to cut.
UniqueHandle OpenRecordFileIn(const UniqueHandle& folder, std::string_view name, RecordWrite mode,
                              struct stat& status);
bool WriteOpenRecordFile(const UniqueHandle& file, std::string_view bytes, RecordWrite mode,
                         uint64_t size);

}  // namespace kivovpn::platform
