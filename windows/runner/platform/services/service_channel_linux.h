// What the manager's parts share: the service run folders, the status record its supervisor keeps
// there, and the messages on the control channel and on the control socket.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/services/service_status.h"

namespace kivovpn::platform {

// Files of a service's run folder <run>/services/<name>/.
inline constexpr const char* kServiceLockFile = "lock";          // held by the supervisor for life
inline constexpr const char* kServiceStatusFile = "status";      // the status record
inline constexpr const char* kServiceControlSocket = "control";  // controls from other processes

// Opens (creating it when asked) the run folder of a service, root-owned 0755 like every folder
// above it in the run tree; a folder that is not a root-owned, root-writable-only folder is
// refused with kErrorAccessDenied.
UniqueHandle OpenServiceRunFolder(const SystemPaths& paths, std::string_view name, bool create,
                                  uint32_t& error);

// The lock that a service's supervisor keeps for its life, in the service's run folder. It counts
// only while its file is still there: a taker that opened a file removed meanwhile opens anew.
class ServiceLock {
 public:
  // Opens the run folder (creating it).
  uint32_t Open(const SystemPaths& paths, std::string_view name);
  // True when taken; false when a supervisor holds it (or the lock file cannot be had).
  bool TryTake();
  int Folder() const { return folder_.Get(); }
  int Get() const { return file_.Get(); }

 private:
  const SystemPaths* paths_ = nullptr;
  std::string name_;
  UniqueHandle folder_;
  UniqueHandle file_;
};

// Removes the run folder of a service with everything in it (status record, control socket, lock
// file, the lock last). The caller holds the service's lock: no supervisor runs.
void RemoveServiceRunFolder(const SystemPaths& paths, std::string_view name, int folder);

// Removes a service that leaves the table, as the holder of its lock in the run folder `folder`:
// its status record and control socket, then its key, then the rest of the run folder. The lock
// counts until the key is gone, so no other remover works on the service meanwhile, and none works
// on a service of the same name made once the key is gone.
uint32_t RemoveLockedService(const SystemPaths& paths, std::string_view name, int folder);

// The status and who keeps it: a record whose supervisor has gone is stale.
struct ServiceStatusRecord {
  ServiceStatus status;
  ProcessIdentity supervisor;
};

// Writes the record whole (temporary file and rename); only the supervisor holding the lock
// writes, so one temporary name is enough.
uint32_t WriteStatusRecord(int folder, const ServiceStatusRecord& record);
// kErrorFileNotFound when there is none; kErrorInvalidData for a damaged or foreign record.
uint32_t ReadStatusRecord(int folder, ServiceStatusRecord& record);
// The record's bytes, and back (kErrorInvalidData for anything but a whole record of ours).
std::vector<uint8_t> EncodeStatusRecord(const ServiceStatusRecord& record);
uint32_t ParseStatusRecord(std::span<const uint8_t> bytes, ServiceStatusRecord& record);

// Messages of the control channel (a SOCK_SEQPACKET pair) and the control socket: little-endian
// 32-bit words, the first one the kind.
enum class ChannelMessage : uint32_t {
  kStart = 1,       // supervisor -> service: the service main's arguments
  kControl = 2,     // supervisor -> service: control, event type
  kConnected = 10,  // service -> supervisor: the dispatcher took the channel
  kStatus = 11,     // service -> supervisor: a status report
  kReply = 12,      // service -> supervisor: the handler's return code
  kRequest = 20,    // caller -> supervisor: a control
  kAnswer = 21,     // supervisor -> caller: the code and the status after it
};

inline constexpr size_t kMaxChannelMessage = 64 * 1024;

std::vector<uint8_t> EncodeWords(ChannelMessage kind, std::span<const uint32_t> words);
// Empty unless the message is of that kind with exactly `count` words after the kind.
std::optional<std::vector<uint32_t>> DecodeWords(std::span<const uint8_t> message,
                                                 ChannelMessage kind, size_t count);
std::optional<ChannelMessage> MessageKind(std::span<const uint8_t> message);

std::vector<uint32_t> StatusWords(const ServiceStatus& status);
ServiceStatus StatusFromWords(std::span<const uint32_t> words);  // 8 words
inline constexpr size_t kStatusWords = 8;

// kStart carries the argument count, then each argument as a length word and its bytes.
std::vector<uint8_t> EncodeStart(const std::vector<std::string>& arguments);
std::optional<std::vector<std::string>> DecodeStart(std::span<const uint8_t> message);

// One message on a SOCK_SEQPACKET socket. Send answers a Win32 code; Receive an empty message at
// the end of the stream and none on a failure (errno kept).
uint32_t SendMessage(int socket, std::span<const uint8_t> message);
std::optional<std::vector<uint8_t>> ReceiveMessage(int socket, bool wait);

}  // namespace kivovpn::platform
