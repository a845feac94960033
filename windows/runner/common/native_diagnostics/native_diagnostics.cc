/*
 * Turns broker stages, operation results and errors into short records in the folder of the
 * thread's caller. The public writers check their arguments against fixed lists and build the
 * text, WriteRecords checks every record, WriteWithHeld puts the thread's held stages in front,
 * and WriteAll settles whose folder is used. WriteAll first tries the descriptors kept open from
 * earlier records; only when one no longer matches its name does it impersonate the owner and open
 * again. One mutex guards the held stages and the kept folders. It is not recursive, so nothing
 * called under it may lock it again.
 */
#include "windows/runner/common/native_diagnostics/native_diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "windows/runner/common/native_diagnostics/native_log_line.h"
#include "windows/runner/platform/files/record_file.h"
#include "windows/runner/platform/security/caller_token.h"

namespace kivovpn::native_diagnostics {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFolderName = "KivoVPN";
constexpr std::string_view kPreviousSuffix = ".previous";

// A file name is compared whole with these four, so one holding a slash or ".." is refused before
// it is joined to the folder.
constexpr std::array<std::string_view, 4> kFileNames = {kNativeDiagnosticLog, kNativeLastErrorFile,
                                                        kNativeLastOperationFile, kNativeStageFile};

// The state-changing broker methods whose failures the last-error file keeps.
constexpr std::array<std::string_view, 8> kErrorMethods = {
    "wireguard.connect",
    "wireguard.prepareConnection",
    "wireguard.prepareIdentityForAccount",
    "wireguard.recreateIdentityForAccount",
    "wireguard.resetIdentity",
    "openvpn.importAndConnect",
    "openvpn.prepareConnection",
    "openvpn.suspendForMigration",
};

// WriteLastOperation accepts these but WriteLastError does not, so a failed disconnect leaves the
// last-error file as it was.
constexpr std::array<std::string_view, 2> kDisconnectMethods = {"wireguard.disconnect",
                                                                "openvpn.disconnect"};

constexpr std::array<std::string_view, 3> kStatuses = {"started", "succeeded", "failed"};

constexpr std::array<std::string_view, 13> kBrokerStages = {
    "broker_ready",      "client_connected",      "request_read",       "client_authenticated",
    "request_decoded",   "wireguard_dispatch",    "wireguard_complete", "openvpn_dispatch",
    "openvpn_complete",  "response_acknowledged", "shutdown_pending",   "shutdown_unconfirmed",
    "shutdown_complete",
};

template <size_t N>
bool IsOneOf(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Narrower than a log field: "access_denied" passes, "error5" and "Access.Denied" do not. A code
// accepted here therefore also passes the field check of the log line.
bool IsErrorCode(std::string_view code) {
  if (code.empty() || code.size() > kMaxNativeLogFieldLength) return false;
  return std::all_of(code.begin(), code.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

bool IsControl(char c) {
  // Where char is signed, a byte such as 0xC3 would be negative and count as below 0x20; the cast
  // makes it 195, so non-ASCII text is not taken for control characters.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// The files carry no escaping, so a record that held a line end (or another control character)
// of its own could pass for lines it is not: the log takes exactly one line, a status file none.
bool IsWellFormedRecord(std::string_view bytes, bool append) {
  if (append) {
    if (bytes.size() < 2 || bytes.substr(bytes.size() - 2) != "\r\n") return false;
    // Only the last CR LF is removed: "a\r\nb\r\n" becomes "a\r\nb" and fails on the inner CR. An
    // empty record to append has already failed, while an empty status record passes.
    bytes.remove_suffix(2);
  }
  return std::none_of(bytes.begin(), bytes.end(), IsControl);
}

// The account whose folder receives the files: the thread's caller, else the process itself.
platform::CallerToken FileOwnerToken() {
  const platform::CallerToken& caller = platform::CurrentCallerToken();
  return caller.IsEmpty() ? platform::CallerToken::OfProcess() : caller;
}

// Moves a full log aside. False only when the move itself failed.
bool MoveAside(const platform::UniqueHandle& folder, std::string_view name) {
  // Both names are resolved against the open folder, so the move stays inside it even if the
  // folder's path changes meanwhile. One older log is kept at most, as
  // "native_diagnostic.log.previous".
  const std::string log(name);
  const std::string previous = log + std::string(kPreviousSuffix);
  ::unlinkat(folder.Get(), previous.c_str(), 0);  // the rename replaces it anyway
  return ::renameat(folder.Get(), log.c_str(), folder.Get(), previous.c_str()) == 0;
}

}  // namespace

// The clock is kept by reference and must outlive this object.
NativeDiagnostics::NativeDiagnostics(platform::SystemPaths paths, const UtcClock& clock,
                                     CallerPolicy policy)
    : paths_(std::move(paths)), clock_(clock), policy_(policy) {}

// Only builds the path: nothing is created or looked up on disk, and the caller policy plays no
// part here.
fs::path NativeDiagnostics::NativeDiagnosticFilePath(std::string_view file_name) const {
  if (!IsOneOf(kFileNames, file_name)) return {};
  const platform::CallerToken owner = FileOwnerToken();
  if (owner.IsEmpty()) return {};
  return paths_.LocalAppData(owner.uid()) / kFolderName / file_name;
}

bool NativeDiagnostics::WriteNativeFile(std::string_view file_name, std::string_view bytes,
                                        bool append) const {
  return WriteRecords({{file_name, bytes, append}});
}

bool NativeDiagnostics::WriteRecords(std::initializer_list<Record> records) const {
  // Every record is checked before the first is written, so one bad record stops the whole set.
  // The held stages then stay held, because they are taken only in WriteWithHeld.
  for (const Record& record : records) {
    if (record.bytes.size() > kMaxNativeRecordBytes) return false;
    if (!IsWellFormedRecord(record.bytes, record.append)) return false;
    if (!IsOneOf(kFileNames, record.file_name)) return false;
  }
  return WriteWithHeld(records);
}

bool NativeDiagnostics::WriteWithHeld(std::initializer_list<Record> records) const {
  std::vector<HeldStage> held;
  {
    const std::lock_guard lock(mutex_);
    // Taking the stages does not end the hold; later stages of this thread collect in the emptied
    // list. Stages taken here are not put back when the write fails.
    if (holding_thread_ == std::this_thread::get_id()) held.swap(held_stages_);
  }
  std::string lines;
  for (const HeldStage& stage : held) lines += stage.line;
  // These records are views into held and lines, so both must stay unchanged and alive until
  // WriteAll returns.
  std::vector<Record> all;
  if (!held.empty()) {
    // With request_read, request_decoded and wireguard_dispatch held, the stage file gets
    // "wireguard_dispatch" and the log gets all three lines in one append. Such a block would fail
    // the one-line check of WriteRecords, which is why it goes to WriteAll directly.
    all.push_back({kNativeStageFile, held.back().stage, false});
    all.push_back({kNativeDiagnosticLog, lines, true});
  }
  all.insert(all.end(), records.begin(), records.end());
  return WriteAll(all);
}

bool NativeDiagnostics::WriteAll(const std::vector<Record>& records) const {
  // A flush with nothing held ends here, without looking up an account or changing identity.
  if (records.empty()) return true;
  // The service acts only for a client; without one it has no user whose folder it may write.
  if (platform::CurrentCallerToken().IsEmpty() && policy_ == CallerPolicy::kCallerRequired) {
    return false;
  }
  const platform::CallerToken owner = FileOwnerToken();
  if (owner.IsEmpty()) return false;
  const fs::path folder_path = paths_.LocalAppData(owner.uid()) / kFolderName;
  {
    const std::lock_guard lock(mutex_);
    // No value means nothing was written, so the slower way below may start from the beginning. A
    // value is final even when false, since some records may already be in their files and a
    // second try would repeat them.
    if (const std::optional<bool> written = WriteThroughKept(owner.uid(), folder_path, records)) {
      return *written;
    }
  }
  // Every path below is touched with the owner's own file rights, never the service's.
  const platform::ImpersonationScope impersonation(owner);
  if (!impersonation.ok()) return false;

  const std::lock_guard lock(mutex_);
  // The lock was released in between, so another thread may have changed the kept folders; the
  // folder is looked up afresh. The pointer is good only while this lock is held.
  OpenFolder* folder = UserFolder(owner.uid(), folder_path);
  if (folder == nullptr) return false;
  bool written = true;
  // The write stands before the && so that one failed record does not keep the later ones from
  // being tried.
  for (const Record& record : records) written = WriteRecordIn(*folder, record) && written;
  return written;
}

std::optional<bool> NativeDiagnostics::WriteThroughKept(uint32_t uid, const fs::path& path,
                                                        const std::vector<Record>& records) const {
  const auto kept = folders_.find(uid);
  if (kept == folders_.end()) return std::nullopt;
  OpenFolder& folder = kept->second;
  // Only looked at, never opened: a name that no longer names what the user opened sends the
  // records the way that opens it again as the user.
  struct stat current {};
  if (::stat(path.c_str(), &current) != 0 || !IsKeptFolder(folder, current)) return std::nullopt;
  // The first loop checks every file and the second one writes. Merging them could return "no
  // value" after some records were already written, and WriteAll would then write those twice.
  std::vector<uint64_t> sizes;
  for (const Record& record : records) {
    const auto file = folder.files.find(record.file_name);
    if (file == folder.files.end() ||
        ::fstatat(folder.handle.Get(), file->first.c_str(), &current, 0) != 0 ||
        !IsKeptFile(file->second, record, current)) {
      return std::nullopt;
    }
    sizes.push_back(static_cast<uint64_t>(current.st_size));
  }
  bool written = true;
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& record = records[i];
    const platform::RecordWrite mode =
        record.append ? platform::RecordWrite::kAppend : platform::RecordWrite::kReplace;
    // As in WriteAll, the call comes first so that an earlier failure does not skip it.
    written = platform::WriteOpenRecordFile(folder.files.find(record.file_name)->second.handle,
                                            record.bytes, mode, sizes[i]) &&
              written;
  }
  return written;
}

bool NativeDiagnostics::IsKeptFolder(const OpenFolder& folder, const struct stat& named) {
  // Inode numbers are unique only within one device, so both are compared. While the folder is
  // held open its inode cannot be given to a new one, so a match means the same folder.
  return static_cast<uint64_t>(named.st_dev) == folder.device &&
         static_cast<uint64_t>(named.st_ino) == folder.inode;
}

bool NativeDiagnostics::IsKeptFile(const OpenRecordFile& file, const Record& record,
                                   const struct stat& named) {
  // A full log is moved aside first, which is done as the user.
  if (record.append && static_cast<uint64_t>(named.st_size) >= kNativeLogRotateBytes) return false;
  // An entry whose open failed has no handle and never matches. The size is left out of the
  // comparison because every record changes it, while a changed owner, group or permission bit
  // forces a new open.
  return file.handle && file.append == record.append && S_ISREG(named.st_mode) &&
         static_cast<uint64_t>(named.st_dev) == file.device &&
         static_cast<uint64_t>(named.st_ino) == file.inode && named.st_uid == file.owner &&
         named.st_gid == file.group && named.st_mode == file.mode;
}

bool NativeDiagnostics::WriteRecordIn(OpenFolder& folder, const Record& record) {
  const platform::RecordWrite mode =
      record.append ? platform::RecordWrite::kAppend : platform::RecordWrite::kReplace;
  const std::string name(record.file_name);
  // Follows a link, as the open does.
  struct stat named {};
  bool found = ::fstatat(folder.handle.Get(), name.c_str(), &named, 0) == 0;
  // At 262143 bytes the log still takes the next record and ends above the limit; at 262144 it is
  // moved first. If the move fails the record is dropped, so a full log does not keep growing.
  if (found && record.append && static_cast<uint64_t>(named.st_size) >= kNativeLogRotateBytes) {
    if (!MoveAside(folder.handle, name)) return false;
    // The kept descriptor follows the file, not the name, and would go on writing into the log
    // just moved aside; this forces a new open.
    found = false;
  }
  // A first use creates an entry without a handle, which fails IsKeptFile and so leads to the open
  // below.
  OpenRecordFile& file = folder.files[name];
  if (!found || !IsKeptFile(file, record, named)) {
    // Another file under the name, or its owner or mode changed: opened again, with every check
    // of the open, as the user.
    file = {};
    // The entry was emptied first, so after a failed open it holds no stale handle and the next
    // record tries again.
    file.handle = platform::OpenRecordFileIn(folder.handle, name, mode, named);
    if (!file.handle) return false;
    file.append = record.append;
    file.device = static_cast<uint64_t>(named.st_dev);
    file.inode = static_cast<uint64_t>(named.st_ino);
    file.owner = named.st_uid;
    file.group = named.st_gid;
    file.mode = named.st_mode;
  }
  return platform::WriteOpenRecordFile(file.handle, record.bytes, mode,
                                       static_cast<uint64_t>(named.st_size));
}

NativeDiagnostics::OpenFolder* NativeDiagnostics::UserFolder(uint32_t uid,
                                                             const fs::path& path) const {
  struct stat current {};
  const auto kept = folders_.find(uid);
  if (kept != folders_.end() && ::stat(path.c_str(), &current) == 0 &&
      IsKeptFolder(kept->second, current)) {
    return &kept->second;
  }
  // First use, or the folder was removed or replaced since: made (again) and opened as the user.
  folders_.erase(uid);
  // The old entry is already gone, so a failure from here on leaves none and the next record
  // starts over. A folder that already exists is no error.
  std::error_code error;
  fs::create_directories(path, error);
  if (error) return nullptr;
  OpenFolder opened;
  opened.handle = platform::UniqueHandle(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The identity is read from the open handle, not the path, so it belongs to the folder really
  // opened even if the path was replaced just after.
  if (!opened.handle || ::fstat(opened.handle.Get(), &current) != 0) return nullptr;
  opened.device = static_cast<uint64_t>(current.st_dev);
  opened.inode = static_cast<uint64_t>(current.st_ino);
  // Map elements stay in place when others are added, so the pointer holds until this user's entry
  // is erased.
  return &folders_.insert_or_assign(uid, std::move(opened)).first->second;
}

void NativeDiagnostics::AppendNativeLogLine(std::string_view area, std::string_view event,
                                            std::string_view code) const {
  const std::string line = FormatNativeLogLine(clock_.Now(), area, event, code);
  if (line.empty()) return;
  WriteNativeFile(kNativeDiagnosticLog, line, /*append=*/true);
}

void NativeDiagnostics::WriteLastError(std::string_view method, std::string_view error_code) const {
  if (!IsOneOf(kErrorMethods, method) || !IsErrorCode(error_code)) return;
  std::string record(method);
  record.append("=").append(error_code);
  WriteNativeFile(kNativeLastErrorFile, record, /*append=*/false);
  // For "openvpn.prepareConnection" and "timed_out" the file holds
  // "openvpn.prepareConnection=timed_out" and the line has area "openvpn", event "native_error"
  // and code "timed_out". It is logged even when the file could not be written.
  AppendNativeLogLine(method.substr(0, method.find('.')), "native_error", error_code);
}

void NativeDiagnostics::WriteLastOperation(std::string_view method, std::string_view status) const {
  if (!IsOneOf(kErrorMethods, method) && !IsOneOf(kDisconnectMethods, method)) return;
  if (!IsOneOf(kStatuses, status)) return;
  std::string record(method);
  record.append("=").append(status);
  WriteNativeFile(kNativeLastOperationFile, record, /*append=*/false);
  // Every accepted method contains one dot, so the search cannot fail. "wireguard.connect" with
  // "failed" gives area "wireguard" and event "connect_failed".
  const size_t dot = method.find('.');
  std::string event(method.substr(dot + 1));
  event.append("_").append(status);
  AppendNativeLogLine(method.substr(0, dot), event, "");
}

void NativeDiagnostics::WriteBrokerStage(std::string_view stage) const {
  if (!IsOneOf(kBrokerStages, stage)) return;
  // The time is taken now, so a held stage is logged with the moment it was reached, not the
  // moment of the flush.
  const std::string line = FormatNativeLogLine(clock_.Now(), "broker", stage, "");
  {
    const std::lock_guard lock(mutex_);
    // Only the holding thread's stages wait; those of other threads are written at once. The lock
    // ends before WriteRecords, which locks the same mutex.
    if (holding_thread_ == std::this_thread::get_id()) {
      // Without a caller the service writes no stage, held or not.
      if (!platform::CurrentCallerToken().IsEmpty() || policy_ != CallerPolicy::kCallerRequired) {
        if (!line.empty()) held_stages_.push_back({std::string(stage), line});
      }
      return;
    }
  }
  WriteRecords({{kNativeStageFile, stage, false}, {kNativeDiagnosticLog, line, true}});
}

void NativeDiagnostics::HoldBrokerStages() const {
  const std::lock_guard lock(mutex_);
  // One thread can hold at a time: a second thread's call changes nothing. Holds do not nest
  // either, so the first flush ends a hold requested twice.
  if (!holding_thread_) holding_thread_ = std::this_thread::get_id();
}

void NativeDiagnostics::FlushBrokerStages() const {
  // Runs before the lock because it locks the mutex itself. The empty list means that only held
  // stages are written.
  WriteWithHeld({});
  const std::lock_guard lock(mutex_);
  // Without this test, a thread whose own hold was not granted would end another thread's.
  if (holding_thread_ == std::this_thread::get_id()) holding_thread_.reset();
}

}  // namespace kivovpn::native_diagnostics
