// The four diagnostic files the native programs keep in the caller's "KivoVPN" folder: a log that
// rotates and three one-line status files. Best effort: a record that cannot be written is dropped.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "windows/runner/common/native_diagnostics/utc_clock.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/core/unique_handle.h"

namespace kivovpn::native_diagnostics {

inline constexpr std::string_view kNativeDiagnosticLog = "native_diagnostic.log";
inline constexpr std::string_view kNativeLastErrorFile = "native_last_error.txt";
inline constexpr std::string_view kNativeLastOperationFile = "native_last_operation.txt";
inline constexpr std::string_view kNativeStageFile = "native_stage.txt";

// One record (a whole log line, or the whole content of a status file) is at most this long.
inline constexpr size_t kMaxNativeRecordBytes = 4096;
// A log of this size or more moves to its ".previous" name before the next line.
inline constexpr uint64_t kNativeLogRotateBytes = 262144;

// Whose folder the files go to when the serving thread has no caller token.
enum class CallerPolicy {
  kOwnUserWhenNoCaller,  // broker and desktop client: the process's own user
  kCallerRequired,       // the Windows service: nothing is written without a caller
};

class NativeDiagnostics {
 public:
  NativeDiagnostics(platform::SystemPaths paths, const UtcClock& clock, CallerPolicy policy);

  // The full path of one of the four files for the thread's caller (or the process's own user);
  // empty for any other name.
  std::filesystem::path NativeDiagnosticFilePath(std::string_view file_name) const;

  // Writes one record while impersonating the thread's caller: appended to the log (rotating it
  // first when it is full) or replacing a status file. An appended record must be exactly one
  // line ending in CR LF, a status record one line without a line end; neither may hold another
  // control character. True only when every byte was written.
  bool WriteNativeFile(std::string_view file_name, std::string_view bytes, bool append) const;

  // Appends the standard line; the code may be empty. A line with an invalid field is not written.
  void AppendNativeLogLine(std::string_view area, std::string_view event,
                           std::string_view code) const;

  // For a state-changing broker method and a code of 1 to 80 of a-z and '_': replaces
  // "native_last_error.txt" with "<method>=<code>" and logs event "native_error". Else nothing.
  void WriteLastError(std::string_view method, std::string_view error_code) const;

  // For a state-changing method or a disconnect and "started", "succeeded" or "failed": replaces
  // "native_last_operation.txt" with "<method>=<status>" and logs "<operation>_<status>". Else
  // nothing.
  void WriteLastOperation(std::string_view method, std::string_view status) const;

  // For one of the broker's stage names: replaces "native_stage.txt" with it and logs it under
  // area "broker". Else nothing.
  void WriteBrokerStage(std::string_view stage) const;

  // From here on the calling thread's broker stages wait for FlushBrokerStages, which writes them
  // under one change of identity: the last one to the stage file, each one's line to the log. Any
  // other record the thread writes meanwhile flushes them first, so the log keeps its order.
  void HoldBrokerStages() const;
  // Writes the held stages (under the thread's caller, as each would have been) and holds no more.
  void FlushBrokerStages() const;

 private:
  struct Record {
    std::string_view file_name;
    std::string_view bytes;
    bool append;
  };
  // Writes the records, all checked first, under one impersonation of the files' owner: a status
  // file and its log line cost one change of identity, not two. True only when every record was
  // written.
  bool WriteRecords(std::initializer_list<Record> records) const;
  // The held stages first (when this thread holds any), then the records.
  bool WriteWithHeld(std::initializer_list<Record> records) const;
  bool WriteAll(const std::vector<Record>& records) const;

  struct HeldStage {
    std::string stage;
    std::string line;
  };
  // A file of the folder kept open between records, while its name still names it as it was:
  // the same file, owner, group and mode; opened to append or to replace.
  struct OpenRecordFile {
    platform::UniqueHandle handle;
    bool append = false;
    uint64_t device = 0;
    uint64_t inode = 0;
    uint32_t owner = 0;
    uint32_t group = 0;
    uint32_t mode = 0;
  };
  struct OpenFolder {
    platform::UniqueHandle handle;
    uint64_t device = 0;
    uint64_t inode = 0;
    std::map<std::string, OpenRecordFile, std::less<>> files;
  };
  // Writes every record through the files kept open, with the service's own rights and no change
  // of identity, when the folder and each file are still what the user opened; nothing, with
  // nothing written, when one is not. Writing to a descriptor opened as the user needs no right.
  std::optional<bool> WriteThroughKept(uint32_t uid, const std::filesystem::path& path,
                                       const std::vector<Record>& records) const;
  static bool IsKeptFolder(const OpenFolder& folder, const struct stat& named);
  // The name still names the file as it was opened, and a record for it needs no rotation.
  static bool IsKeptFile(const OpenRecordFile& file, const Record& record,
                         const struct stat& named);
  // Writes one record into the open folder, through the file kept open when its name still
  // names it, the log moved aside first when it is full.
  static bool WriteRecordIn(OpenFolder& folder, const Record& record);
  // The user's open "KivoVPN" folder, made and opened once and opened again only when its path no
  // longer names it; none when it cannot be made. Called while impersonating the user.
  OpenFolder* UserFolder(uint32_t uid, const std::filesystem::path& path) const;

  platform::SystemPaths paths_;
  const UtcClock& clock_;
  CallerPolicy policy_;
  mutable std::mutex mutex_;
  mutable std::optional<std::thread::id> holding_thread_;
  mutable std::vector<HeldStage> held_stages_;
  mutable std::map<uint32_t, OpenFolder> folders_;
};

}  // namespace kivovpn::native_diagnostics
