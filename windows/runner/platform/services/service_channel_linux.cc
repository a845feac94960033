/*
 * Keeps a service's run folder and carries the messages about it. The folder is opened step by
 * step through descriptors, and its lock file decides who may write the status record or remove
 * the service. The record and the channel messages are both built from little-endian words, and
 * both share StatusWords and StatusFromWords for the status itself. Decoders check sizes before
 * they load a word and refuse anything that does not fit exactly, since the bytes come from disk
 * or from another process.
 */
#include "windows/runner/platform/services/service_channel_linux.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/little_endian.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/linked_lock_linux.h"
#include "windows/runner/platform/services/service_table_linux.h"

namespace kivovpn::platform {
namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kStatusMode = 0644;
constexpr uint32_t kStatusMagic = 0x3153534B;  // "KSS1"
// 4 * (2 + 8 + 2) + 8 = 56 bytes: magic at 0, size at 4, status words at 8 to 39, pid at 40, a
// zero word at 44 and the 64-bit start time at 48.
constexpr size_t kStatusRecordSize = 4 * (2 + kStatusWords + 2) + 8;
constexpr const char* kStatusTempFile = "status.new";
// Bounds the count that DecodeStart takes from a message.
constexpr size_t kMaxArguments = 256;

// Creates a missing folder as root 0755 whatever the umask; an existing one is left as it is.
uint32_t MakeFolder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), kFolderMode) != 0) return errno == EEXIST ? 0 : Win32FromErrno(errno);
  return ::chmod(path.c_str(), kFolderMode) == 0 ? kErrorSuccess : Win32FromErrno(errno);
}

// Whoever could write here could put a socket or a status of their own in place of ours.
uint32_t CheckTrustedFolder(int folder) {
  struct stat status {};
  if (::fstat(folder, &status) != 0) return Win32FromErrno(errno);
  if (!S_ISDIR(status.st_mode) || status.st_uid != 0 || (status.st_mode & (S_IWGRP | S_IWOTH))) {
    return kErrorAccessDenied;
  }
  return kErrorSuccess;
}

// Opens one folder below an open parent, making it first if asked. A folder that already exists is
// no error, but like a new one it must pass CheckTrustedFolder. On failure the handle is empty and
// error holds the code.
UniqueHandle OpenChild(int parent, const std::string& name, bool create, uint32_t& error) {
  if (create && ::mkdirat(parent, name.c_str(), kFolderMode) == 0) {
    // mkdirat honours the umask; the folder must be readable by every querying user.
    UniqueHandle made(
        ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // fchmod does not work on an O_PATH descriptor, which is why the new folder is opened for
    // reading here and once more below.
    if (!made || ::fchmod(made.Get(), kFolderMode) != 0) {
      error = Win32FromErrno(errno);
      return UniqueHandle();
    }
  } else if (create && errno != EEXIST) {
    error = Win32FromErrno(errno);
    return UniqueHandle();
  }
  UniqueHandle child(::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!child) {
    // With O_NOFOLLOW and O_DIRECTORY a symbolic link or a plain file in the folder's place ends
    // up here, and is reported as refused rather than as missing.
    error = errno == ENOTDIR || errno == ELOOP ? kErrorAccessDenied : Win32FromErrno(errno);
    return UniqueHandle();
  }
  if ((error = CheckTrustedFolder(child.Get()))) return UniqueHandle();
  return child;
}

}  // namespace

UniqueHandle OpenServiceRunFolder(const SystemPaths& paths, std::string_view name, bool create,
                                  uint32_t& error) {
  error = kErrorSuccess;
  const std::filesystem::path run = paths.Run();
  if (create) {
    std::filesystem::path prefix;
    // Makes the parents in order, as mkdir makes only one level: for /a/b the prefixes are /,
    // which is skipped, then /a, then /a/b.
    for (const auto& part : run) {
      prefix /= part;
      if (prefix == prefix.root_path()) continue;
      if ((error = MakeFolder(prefix))) return UniqueHandle();
    }
  }
  UniqueHandle run_folder(::open(run.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!run_folder) {
    error = Win32FromErrno(errno);
    return UniqueHandle();
  }
  UniqueHandle services = OpenChild(run_folder.Get(), "services", create, error);
  if (!services) return UniqueHandle();
  return OpenChild(services.Get(), std::string(name), create, error);
}

uint32_t ServiceLock::Open(const SystemPaths& paths, std::string_view name) {
  // Only the address is kept, and TryTake uses it to open the folder again, so paths must outlive
  // the lock.
  paths_ = &paths;
  // The temporary string matters: TryTake passes name_ itself as the name.
  name_ = std::string(name);
  uint32_t error = kErrorSuccess;
  folder_ = OpenServiceRunFolder(paths, name, true, error);
  return error;
}

// Needs an earlier successful Open. The folder is made anew at most once; if it vanishes again,
// the result is false and the caller may retry.
bool ServiceLock::TryTake() {
  uint32_t error = kErrorSuccess;
  file_ = TakeLinkedLock(folder_.Get(), kServiceLockFile, error);
  // A removal may have taken the folder itself away meanwhile: the next one is made.
  if (!file_ && error == kErrorFileNotFound && Open(*paths_, name_) == kErrorSuccess) {
    file_ = TakeLinkedLock(folder_.Get(), kServiceLockFile, error);
  }
  return file_.IsValid();
}

void RemoveServiceRunFolder(const SystemPaths& paths, std::string_view name, int folder) {
  // The lock file goes last because the lock counts only while its file exists: once it is gone,
  // another caller can take a new one. Results are ignored, as some of the files may never have
  // been made.
  for (const char* file :
       {kServiceControlSocket, kStatusTempFile, kServiceStatusFile, kServiceLockFile}) {
    ::unlinkat(folder, file, 0);
  }
  // Only an empty folder goes: one that another caller has just begun to use stays.
  ::rmdir((paths.Run() / "services" / std::string(name)).c_str());
}

uint32_t RemoveLockedService(const SystemPaths& paths, std::string_view name, int folder) {
  // Before the key: a service made under the name once the key is gone must not show this status,
  // and its creator cannot clear it while the lock is held.
  for (const char* file : {kServiceControlSocket, kStatusTempFile, kServiceStatusFile}) {
    ::unlinkat(folder, file, 0);
  }
  const uint32_t error = RemoveServiceKey(paths, name);
  // Also after a failure: the key left behind stays marked, and the next root opener, taking the
  // lock, ends the removal.
  RemoveServiceRunFolder(paths, name, folder);
  return error;
}

std::vector<uint8_t> EncodeStatusRecord(const ServiceStatusRecord& record) {
  std::vector<uint8_t> bytes;
  AppendLe32(bytes, kStatusMagic);
  AppendLe32(bytes, static_cast<uint32_t>(kStatusRecordSize));
  for (const uint32_t word : StatusWords(record.status)) AppendLe32(bytes, word);
  AppendLe32(bytes, record.supervisor.pid);
  // Filler that puts the start time on a multiple of 8; ParseStatusRecord skips it.
  AppendLe32(bytes, 0);
  AppendLe32(bytes, static_cast<uint32_t>(record.supervisor.start_time));
  AppendLe32(bytes, static_cast<uint32_t>(record.supervisor.start_time >> 32));
  return bytes;
}

uint32_t ParseStatusRecord(std::span<const uint8_t> in, ServiceStatusRecord& record) {
  // The size comes first, so the loads after it stay inside the buffer. A refused record leaves
  // the output untouched.
  if (in.size() != kStatusRecordSize || LoadLe32(in, 0) != kStatusMagic ||
      LoadLe32(in, 4) != kStatusRecordSize) {
    return kErrorInvalidData;
  }
  std::array<uint32_t, kStatusWords> words{};
  for (size_t i = 0; i < kStatusWords; ++i) words[i] = LoadLe32(in, 8 + 4 * i);
  record.status = StatusFromWords(words);
  const size_t after = 8 + 4 * kStatusWords;
  record.supervisor.pid = LoadLe32(in, after);
  // Each half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
  record.supervisor.start_time = uint64_t{LoadLe32(in, after + 8)} | uint64_t{LoadLe32(in, after + 12)}
                                                                       << 32;
  return kErrorSuccess;
}

// Readers open the status file without the lock. The rename swaps it in one step, so they find the
// old record or the new one, never a half-written one.
uint32_t WriteStatusRecord(int folder, const ServiceStatusRecord& record) {
  const std::vector<uint8_t> bytes = EncodeStatusRecord(record);
  ::unlinkat(folder, kStatusTempFile, 0);
  // A temporary file left by an interrupted write was unlinked above, or O_EXCL would fail here.
  UniqueHandle file(::openat(folder, kStatusTempFile,
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kStatusMode));
  if (!file) return Win32FromErrno(errno);
  if (::fchmod(file.Get(), kStatusMode) != 0) return Win32FromErrno(errno);
  if (::write(file.Get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    return kErrorWriteFault;
  }
  if (::renameat(folder, kStatusTempFile, folder, kServiceStatusFile) != 0) {
    return Win32FromErrno(errno);
  }
  return kErrorSuccess;
}

uint32_t ReadStatusRecord(int folder, ServiceStatusRecord& record) {
  // O_NONBLOCK keeps the open from hanging if a FIFO stands under this name; the type check below
  // then refuses it.
  UniqueHandle file(
      ::openat(folder, kServiceStatusFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return errno == ENOENT ? kErrorFileNotFound : Win32FromErrno(errno);
  struct stat status {};
  if (::fstat(file.Get(), &status) != 0) return Win32FromErrno(errno);
  // Only the supervisor, as root, writes the record.
  if (!S_ISREG(status.st_mode) || status.st_uid != 0 || (status.st_mode & (S_IWGRP | S_IWOTH))) {
    return kErrorInvalidData;
  }
  // One byte more than a record, so a longer file reads as 57 bytes and fails the size check
  // instead of passing as its first 56.
  std::array<uint8_t, kStatusRecordSize + 1> bytes{};
  const ssize_t got = ::read(file.Get(), bytes.data(), bytes.size());
  if (got < 0) return kErrorInvalidData;
  return ParseStatusRecord(std::span<const uint8_t>(bytes.data(), static_cast<size_t>(got)),
                           record);
}

std::vector<uint8_t> EncodeWords(ChannelMessage kind, std::span<const uint32_t> words) {
  std::vector<uint8_t> message;
  AppendLe32(message, static_cast<uint32_t>(kind));
  for (const uint32_t word : words) AppendLe32(message, word);
  return message;
}

std::optional<std::vector<uint32_t>> DecodeWords(std::span<const uint8_t> message,
                                                 ChannelMessage kind, size_t count) {
  // The kind counts as a word too: a kControl message with 2 words is 4 * 3 = 12 bytes.
  if (message.size() != 4 * (count + 1) || LoadLe32(message, 0) != static_cast<uint32_t>(kind)) {
    return std::nullopt;
  }
  std::vector<uint32_t> words;
  for (size_t i = 0; i < count; ++i) words.push_back(LoadLe32(message, 4 + 4 * i));
  return words;
}

std::optional<ChannelMessage> MessageKind(std::span<const uint8_t> message) {
  if (message.size() < 4) return std::nullopt;
  // The value may be none of the named kinds; callers must expect that.
  return static_cast<ChannelMessage>(LoadLe32(message, 0));
}

std::vector<uint32_t> StatusWords(const ServiceStatus& status) {
  // This order is the format on the channel and on disk, and StatusFromWords has to match it index
  // by index.
  return {status.service_type,
          status.current_state,
          status.controls_accepted,
          status.win32_exit_code,
          status.service_specific_exit_code,
          status.check_point,
          status.wait_hint,
          status.process_id};
}

ServiceStatus StatusFromWords(std::span<const uint32_t> words) {
  // Reads eight words without checking, so callers pass a span of at least kStatusWords.
  ServiceStatus status;
  status.service_type = words[0];
  status.current_state = words[1];
  status.controls_accepted = words[2];
  status.win32_exit_code = words[3];
  status.service_specific_exit_code = words[4];
  status.check_point = words[5];
  status.wait_hint = words[6];
  status.process_id = words[7];
  return status;
}

std::vector<uint8_t> EncodeStart(const std::vector<std::string>& arguments) {
  std::vector<uint8_t> message;
  AppendLe32(message, static_cast<uint32_t>(ChannelMessage::kStart));
  AppendLe32(message, static_cast<uint32_t>(arguments.size()));
  for (const auto& argument : arguments) {
    AppendLe32(message, static_cast<uint32_t>(argument.size()));
    message.insert(message.end(), argument.begin(), argument.end());
  }
  return message;
}

std::optional<std::vector<std::string>> DecodeStart(std::span<const uint8_t> message) {
  if (message.size() < 8 || LoadLe32(message, 0) != static_cast<uint32_t>(ChannelMessage::kStart)) {
    return std::nullopt;
  }
  const uint32_t count = LoadLe32(message, 4);
  if (count > kMaxArguments) return std::nullopt;
  std::vector<std::string> arguments;
  size_t offset = 8;
  for (uint32_t i = 0; i < count; ++i) {
    // offset never passes the message size, so the subtraction cannot wrap. Comparing with what is
    // left, not adding length to offset, keeps a huge length from overflowing.
    if (message.size() - offset < 4) return std::nullopt;
    const uint32_t length = LoadLe32(message, offset);
    offset += 4;
    if (message.size() - offset < length) return std::nullopt;
    arguments.emplace_back(reinterpret_cast<const char*>(message.data() + offset), length);
    offset += length;
  }
  // Trailing bytes are refused, so an accepted message encodes back to the same bytes. One
  // argument "ab" takes 8 + 4 + 2 = 14.
  if (offset != message.size()) return std::nullopt;
  return arguments;
}

uint32_t SendMessage(int socket, std::span<const uint8_t> message) {
  // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that could end the process. A
  // packet socket sends a message whole, so there is no remainder to loop over.
  while (::send(socket, message.data(), message.size(), MSG_NOSIGNAL) < 0) {
    if (errno == EINTR) continue;
    return errno == EPIPE || errno == ECONNRESET ? kErrorBrokenPipe : Win32FromErrno(errno);
  }
  return kErrorSuccess;
}

std::optional<std::vector<uint8_t>> ReceiveMessage(int socket, bool wait) {
  // The extra byte reveals a message over the limit, which recv would otherwise cut silently.
  std::vector<uint8_t> buffer(kMaxChannelMessage + 1);
  while (true) {
    const ssize_t got = ::recv(socket, buffer.data(), buffer.size(), wait ? 0 : MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    // A message longer than any we send is cut short and so refused.
    if (static_cast<size_t>(got) > kMaxChannelMessage) {
      // recv succeeded and left errno alone, so the reason is set by hand.
      errno = EMSGSIZE;
      return std::nullopt;
    }
    buffer.resize(static_cast<size_t>(got));
    return buffer;
  }
}

}  // namespace kivovpn::platform
