#include "windows/runner/platform/services/service_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/pipe_folder_linux.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/registry/registry.h"
#include "windows/runner/platform/services/service_channel_linux.h"
#include "windows/runner/platform/services/service_status_watch.h"
#include "windows/runner/platform/services/service_supervisor_linux.h"
#include "windows/runner/platform/services/service_table_linux.h"

namespace kivovpn::platform {
namespace {

// What a caller other than root may ask for.
constexpr uint32_t kManagerQueryRights = kScManagerConnect | kScManagerEnumerateService;
// Controls, interrogation included, come only from root.
constexpr uint32_t kServiceQueryRights = kServiceQueryConfig | kServiceQueryStatus;

// A start finds the supervisor of the last run still ending (or waiting to restart) for at most
// this long before it answers that the service runs.
constexpr uint64_t kStartLockWaitMs = 30000;
constexpr uint64_t kLockPollMs = 10;
// The supervisor answers every control within its own time-out; this only bounds a lost answer.
constexpr uint64_t kControlAnswerWaitMs = kServiceControlTimeoutMs + 5000;
constexpr uint64_t kPollSliceMs = 50;
constexpr uint64_t kStatePollMs = 50;
// A key that reads as no service is being made or removed at this moment; a creator waits this
// long for it to settle before it calls the name taken.
constexpr uint64_t kUnsettledKeyWaitMs = 2000;

bool IsRoot() { return ::geteuid() == 0; }

uint32_t ValidateChange(const ServiceConfigChange& change) {
  if (change.service_type && *change.service_type != kServiceWin32OwnProcess) {
    return kErrorInvalidParameter;
  }
  if (change.start_type &&
      (*change.start_type < kServiceAutoStart || *change.start_type > kServiceDisabled)) {
    return kErrorInvalidParameter;
  }
  if (change.binary_path && !SplitServiceCommandLine(*change.binary_path)) {
    return kErrorInvalidParameter;
  }
  if (change.account && !change.account->empty() && *change.account != kLocalSystemAccount) {
    return kErrorInvalidParameter;  // every service runs as root here
  }
  return kErrorSuccess;
}

// A service marked for delete whose supervisor is gone (it may have ended just before the mark)
// is removed by whoever finds it. True when it is gone now.
bool RemoveIfUnsupervised(const SystemPaths& paths, std::string_view name) {
  ServiceLock lock;
  if (lock.Open(paths, name) != kErrorSuccess || !lock.TryTake()) return false;
  // The lock may have come free because another remover had just ended: the marked service is
  // gone then, its name free or already a new service's.
  RegistryKey key;
  ServiceConfig config;
  bool marked = false;
  const uint32_t opened = OpenServiceKey(paths, name, key);
  if (opened == kErrorServiceDoesNotExist) {
    RemoveServiceRunFolder(paths, name, lock.Folder());  // the one that taking the lock made
    return true;
  }
  if (opened != kErrorSuccess) return false;
  const uint32_t read = ReadServiceConfig(key, config, marked);
  if (read == kErrorServiceDoesNotExist || (read == kErrorSuccess && !marked)) return true;
  if (read != kErrorSuccess) return false;
  return RemoveLockedService(paths, name, lock.Folder()) == kErrorSuccess;
}

uint32_t RequiredRight(uint32_t control, uint32_t& right) {
  if (control == kServiceControlStop || control == kServiceControlShutdown) {
    right = kServiceStop;
  } else if (control == kServiceControlInterrogate) {
    right = kServiceInterrogate;
  } else if (control == kServiceControlPause || control == kServiceControlContinue) {
    right = kServiceStop;
  } else if (control >= kServiceControlFirstUser && control <= kServiceControlLastUser) {
    right = kServiceUserDefinedControl;
  } else {
    return kErrorInvalidParameter;
  }
  return kErrorSuccess;
}

// The service's key and configuration, for a change to a service that is not marked for delete.
uint32_t OpenLiveService(const SystemPaths& paths, std::string_view name, RegistryKey& key,
                         ServiceConfig& config) {
  if (const uint32_t error = OpenServiceKey(paths, name, key)) return error;
  bool marked = false;
  if (const uint32_t error = ReadServiceConfig(key, config, marked)) return error;
  return marked ? kErrorServiceMarkedForDelete : kErrorSuccess;
}

}  // namespace

uint32_t ServiceManager::Open(const SystemPaths& paths, uint32_t access,
                              std::unique_ptr<ServiceManager>& manager, const Clock& clock,
                              Sleeper& sleeper) {
  const bool root = IsRoot();
  if (!root && (access & ~kManagerQueryRights) != 0) return kErrorAccessDenied;
  if (root) {
    RegistryKey table;
    const uint32_t error = RegistryHive::LocalMachine(paths).CreateKey(
        kServicesKeyPath, RegistryKeyOption::kNonVolatile, table);
    if (error != kErrorSuccess) return error;
  }
  manager.reset(new ServiceManager(paths, access, root, clock, sleeper));
  return kErrorSuccess;
}

uint32_t ServiceManager::OpenService(std::string_view name, uint32_t access,
                                     std::unique_ptr<ServiceHandle>& service) const {
  if (!IsValidServiceName(name)) return kErrorInvalidName;
  if (!caller_is_root_ && (access & ~kServiceQueryRights) != 0) return kErrorAccessDenied;
  RegistryKey key;
  if (const uint32_t error = OpenServiceKey(paths_, name, key)) return error;
  ServiceConfig config;
  bool marked = false;
  if (const uint32_t error = ReadServiceConfig(key, config, marked)) return error;
  if (marked) {
    if (caller_is_root_ && RemoveIfUnsupervised(paths_, name)) return kErrorServiceDoesNotExist;
    return kErrorServiceMarkedForDelete;
  }
  service.reset(new ServiceHandle(*this, std::string(name), access));
  return kErrorSuccess;
}

uint32_t ServiceManager::CreateService(std::string_view name, const ServiceConfig& config,
                                       uint32_t access,
                                       std::unique_ptr<ServiceHandle>& service) const {
  if (!caller_is_root_ || (access_ & kScManagerCreateService) == 0) return kErrorAccessDenied;
  if (!IsValidServiceName(name)) return kErrorInvalidName;
  const ServiceConfigChange change = FullChange(config);
  if (const uint32_t error = ValidateChange(change)) return error;
  const uint64_t settle_deadline = clock_.NowMs() + kUnsettledKeyWaitMs;
  for (;;) {
    RegistryKey existing;
    const uint32_t error = OpenServiceKey(paths_, name, existing);
    if (error == kErrorServiceDoesNotExist) break;
    if (error != kErrorSuccess) return error;
    ServiceConfig current;
    bool marked = false;
    const uint32_t read = ReadServiceConfig(existing, current, marked);
    if (read == kErrorServiceDoesNotExist && MsUntil(clock_, settle_deadline) > 0) {
      sleeper_.SleepMs(kLockPollMs);
      continue;
    }
    if (read == kErrorSuccess && marked && !RemoveIfUnsupervised(paths_, name)) {
      return kErrorServiceMarkedForDelete;
    }
    if (!marked) return kErrorServiceExists;
    break;
  }
  RegistryKey key;
  bool created = false;
  uint32_t error = RegistryHive::LocalMachine(paths_).CreateKey(
      std::string(kServicesKeyPath) + "\\" + std::string(name), RegistryKeyOption::kNonVolatile,
      key, &created);
  if (error != kErrorSuccess) return error;
  if (!created) return kErrorServiceExists;  // another creator came first
  uint32_t trust_error = kErrorSuccess;
  if (!IsTrustedRegistryKey(key, false, false, &trust_error)) error = kErrorAccessDenied;
  if (!error) error = WriteServiceConfig(key, change);
  if (error) {
    RemoveServiceKey(paths_, name);
    return error;
  }
  // A status left by an earlier service of the same name is not this one's.
  ServiceLock lock;
  if (lock.Open(paths_, name) == kErrorSuccess && lock.TryTake()) {
    ::unlinkat(lock.Folder(), kServiceStatusFile, 0);
  }
  service.reset(new ServiceHandle(*this, std::string(name), access));
  return kErrorSuccess;
}

uint32_t ServiceHandle::QueryConfig(ServiceConfig& config) const {
  if ((access_ & kServiceQueryConfig) == 0) return kErrorAccessDenied;
  RegistryKey key;
  if (const uint32_t error = OpenServiceKey(manager_.paths_, name_, key)) return error;
  bool marked = false;
  return ReadServiceConfig(key, config, marked);
}

uint32_t ServiceHandle::ChangeConfig(const ServiceConfigChange& change) {
  if ((access_ & kServiceChangeConfig) == 0) return kErrorAccessDenied;
  if (const uint32_t error = ValidateChange(change)) return error;
  RegistryKey key;
  ServiceConfig current;
  if (const uint32_t error = OpenLiveService(manager_.paths_, name_, key, current)) return error;
  return WriteServiceConfig(key, ChangedFields(change, current));
}

uint32_t ServiceHandle::QueryStatus(ServiceStatus& status) const {
  if ((access_ & kServiceQueryStatus) == 0) return kErrorAccessDenied;
  status = ServiceStatus{};
  uint32_t error = kErrorSuccess;
  const UniqueHandle folder = OpenServiceRunFolder(manager_.paths_, name_, false, error);
  if (!folder) return error == kErrorFileNotFound || error == kErrorPathNotFound ? 0 : error;
  ServiceStatusRecord record;
  error = ReadStatusRecord(folder.Get(), record);
  if (error == kErrorFileNotFound) return kErrorSuccess;
  if (error != kErrorSuccess) return error;
  status = record.status;
  if (status.current_state != kServiceStopped) {
    // A supervisor that died left its last word: nothing runs the service any more.
    // It may also have written its last status and ended since the read: read once more.
    uint32_t open_error = kErrorSuccess;
    if (!ProcessRef::OpenIfIdentity(record.supervisor, open_error)) {
      if (ReadStatusRecord(folder.Get(), record) == kErrorSuccess &&
          record.status.current_state == kServiceStopped) {
        status = record.status;
      } else {
        status = ServiceStatus{};
        status.win32_exit_code = kErrorProcessAborted;
      }
    }
  }
  return kErrorSuccess;
}

uint32_t ServiceHandle::Start(const std::vector<std::string>& arguments) {
  if ((access_ & kServiceStart) == 0 || !manager_.caller_is_root_) return kErrorAccessDenied;
  RegistryKey key;
  ServiceConfig config;
  if (const uint32_t error = OpenLiveService(manager_.paths_, name_, key, config)) return error;
  if (config.start_type == kServiceDisabled) return kErrorServiceDisabled;

  uint32_t error = kErrorSuccess;
  ServiceLock lock;
  if ((error = lock.Open(manager_.paths_, name_))) return error;
  const uint64_t deadline = manager_.clock_.NowMs() + kStartLockWaitMs;
  while (!lock.TryTake()) {
    ServiceStatus status;
    if ((error = QueryStatusUnchecked(status))) return error;
    if (status.current_state != kServiceStopped) return kErrorServiceAlreadyRunning;
    // Stopped, but the last run's supervisor is still ending.
    const uint64_t left = MsUntil(manager_.clock_, deadline);
    if (left == 0) return kErrorServiceAlreadyRunning;
    manager_.sleeper_.SleepMs(std::min(left, kLockPollMs));
  }
  const auto command = SplitServiceCommandLine(config.binary_path);
  if (!command) return kErrorBadConfiguration;
  return LaunchServiceSupervisor(manager_.paths_, name_, arguments, lock.Folder(), lock.Get(),
                                 command->front());
}

uint32_t ServiceHandle::QueryStatusUnchecked(ServiceStatus& status) const {
  ServiceHandle reader(manager_, name_, kServiceQueryStatus);
  return reader.QueryStatus(status);
}

uint32_t ServiceHandle::Control(uint32_t control, ServiceStatus* status) {
  uint32_t right = 0;
  if (const uint32_t error = RequiredRight(control, right)) return error;
  if ((access_ & right) == 0) return kErrorAccessDenied;
  ServiceStatus ignored;
  ServiceStatus& out = status != nullptr ? *status : ignored;
  // Without a supervisor to answer, the service is stopped (or a marked one already gone).
  const auto stopped_or = [&](uint32_t error) {
    const uint32_t query = QueryStatusUnchecked(out);
    if (query != kErrorSuccess) return query;
    return out.current_state == kServiceStopped ? kErrorServiceNotActive : error;
  };
  uint32_t error = kErrorSuccess;
  const UniqueHandle folder = OpenServiceRunFolder(manager_.paths_, name_, false, error);
  if (!folder) return stopped_or(error);
  UniqueHandle socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!socket) return Win32FromErrno(errno);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = DescriptorPath(folder.Get(), kServiceControlSocket);
  if (path.size() >= sizeof(address.sun_path)) return kErrorFilenameExceedsRange;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return stopped_or(Win32FromErrno(errno));
  }
  // Only a supervisor of the manager, as root, may answer in the service's name.
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (::getsockopt(socket.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != 0) {
    return kErrorAccessDenied;
  }
  const uint32_t request[] = {control};
  if (SendMessage(socket.Get(), EncodeWords(ChannelMessage::kRequest, request)) != kErrorSuccess) {
    return stopped_or(kErrorBrokenPipe);
  }
  const uint64_t deadline = manager_.clock_.NowMs() + kControlAnswerWaitMs;
  while (true) {
    pollfd wait{socket.Get(), POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(kPollSliceMs));
    if (ready < 0 && errno != EINTR) return Win32FromErrno(errno);
    if (ready == 1) break;
    if (MsUntil(manager_.clock_, deadline) == 0) return kErrorServiceRequestTimeout;
  }
  const auto message = ReceiveMessage(socket.Get(), false);
  if (!message || message->empty()) return stopped_or(kErrorBrokenPipe);
  const auto words = DecodeWords(*message, ChannelMessage::kAnswer, 1 + kStatusWords);
  if (!words) return kErrorInvalidData;
  out = StatusFromWords(std::span<const uint32_t>(*words).subspan(1));
  return (*words)[0];
}

uint32_t ServiceHandle::Delete() {
  if ((access_ & kServiceDelete) == 0 || !manager_.caller_is_root_) return kErrorAccessDenied;
  RegistryKey key;
  ServiceConfig config;
  if (const uint32_t error = OpenLiveService(manager_.paths_, name_, key, config)) return error;
  ServiceLock lock;
  if (const uint32_t error = lock.Open(manager_.paths_, name_)) return error;
  // Stopped: nothing of it stays, its last status included.
  if (lock.TryTake()) return RemoveLockedService(manager_.paths_, name_, lock.Folder());
  // Running: its supervisor removes it when it stops (or the next opener, should it end first).
  return MarkServiceForDelete(key);
}

uint32_t WaitForServiceState(const ServiceHandle& service, uint32_t state, uint64_t timeout_ms,
                             ServiceStatus* last) {
  const Clock& clock = service.Manager().GetClock();
  const uint64_t deadline = clock.NowMs() + timeout_ms;
  ServiceStatusWatch watch(service);
  ServiceStatus status;
  while (true) {
    const uint32_t error = service.QueryStatus(status);
    if (last != nullptr) *last = status;
    if (error != kErrorSuccess) return error;
    if (status.current_state == state) return kErrorSuccess;
    const uint64_t left = MsUntil(clock, deadline);
    if (left == 0) return kErrorTimeout;
    watch.Wait(std::min(left, kStatePollMs));
  }
}

uint32_t WaitForServiceRemoval(const ServiceManager& manager, std::string_view name,
                               uint64_t timeout_ms) {
  const Clock& clock = manager.GetClock();
  const uint64_t deadline = clock.NowMs() + timeout_ms;
  while (true) {
    std::unique_ptr<ServiceHandle> service;
    const uint32_t error = manager.OpenService(name, kServiceQueryStatus, service);
    // The remover takes the key away first and its run folder, with the lock, last.
    if (error == kErrorServiceDoesNotExist &&
        !std::filesystem::exists(manager.Paths().Run() / "services" / std::string(name))) {
      return kErrorSuccess;
    }
    if (error == kErrorSuccess) return kErrorServiceExists;
    if (error != kErrorServiceMarkedForDelete && error != kErrorServiceDoesNotExist) return error;
    const uint64_t left = MsUntil(clock, deadline);
    if (left == 0) return kErrorTimeout;
    manager.GetSleeper().SleepMs(std::min(left, kLockPollMs));
  }
}

}  // namespace kivovpn::platform
