#include "windows/runner/platform/services/service_dispatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/manual_reset_event.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/services/service_channel_linux.h"

namespace kivovpn::platform {

// The running dispatcher: its channel to the supervisor, the registered handler and the signal
// that the service reported itself stopped.
class ServiceStatusTarget {
 public:
  ServiceStatusTarget(UniqueHandle channel, std::unique_ptr<ManualResetEvent> stopped)
      : channel_(std::move(channel)), stopped_(std::move(stopped)) {}

  int Channel() const { return channel_.Get(); }
  ManualResetEvent& Stopped() { return *stopped_; }
  ServiceControlHandler handler;  // guarded by the registry mutex

 private:
  UniqueHandle channel_;
  std::unique_ptr<ManualResetEvent> stopped_;
};

namespace {

// A process runs one service, and its main finds its dispatcher by name only, as handlers are
// registered from the service's own thread: so the dispatcher is process-wide.
std::mutex g_dispatcher_mutex;
ServiceStatusTarget* g_dispatcher = nullptr;

uint32_t Fail(uint32_t error) {
  SetLastError(error);
  return error;
}

// Takes the channel the manager handed over, and only that: a descriptor named in the
// environment that is a local packet socket whose peer is this process's parent, running as root.
UniqueHandle TakeChannel() {
  const char* text = std::getenv(std::string(kServiceControlFdVariable).c_str());
  if (text == nullptr) return UniqueHandle();
  const std::string_view value(text);
  int fd = -1;
  const auto [end, status] = std::from_chars(value.data(), value.data() + value.size(), fd);
  ::unsetenv(std::string(kServiceControlFdVariable).c_str());  // not for the service's children
  if (status != std::errc() || end != value.data() + value.size() || fd < 3) return UniqueHandle();
  int type = 0;
  int domain = 0;
  socklen_t size = sizeof(type);
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_SEQPACKET) {
    return UniqueHandle();
  }
  size = sizeof(domain);
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_UNIX) {
    return UniqueHandle();
  }
  ucred peer{};
  size = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != 0 ||
      peer.pid != ::getppid()) {
    return UniqueHandle();
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return UniqueHandle(fd);
}

void ServeControls(ServiceStatusTarget& target) {
  while (true) {
    std::array<pollfd, 2> fds{};
    fds[0] = {target.Channel(), POLLIN, 0};
    fds[1] = {target.Stopped().Handle().handle, POLLIN, 0};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const auto message = ReceiveMessage(target.Channel(), false);
    if (!message) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return;
    }
    if (message->empty()) return;  // the manager went away
    const auto words = DecodeWords(*message, ChannelMessage::kControl, 2);
    if (!words) continue;
    ServiceControlHandler handler;
    {
      std::lock_guard lock(g_dispatcher_mutex);
      handler = target.handler;
    }
    uint32_t code = kErrorServiceCannotAcceptCtrl;
    if (handler) {
      try {
        code = handler((*words)[0], (*words)[1]);
      } catch (...) {
        code = kErrorGenFailure;  // nothing thrown leaves the handler's thread
      }
    }
    const uint32_t reply[] = {code};
    if (SendMessage(target.Channel(), EncodeWords(ChannelMessage::kReply, reply))) return;
  }
}

}  // namespace

bool StartServiceDispatcher(std::string_view service_name, ServiceMainFunction service_main) {
  (void)service_name;  // one service per process: the manager's name is the one that counts
  {
    std::lock_guard lock(g_dispatcher_mutex);
    if (g_dispatcher != nullptr) return Fail(kErrorServiceAlreadyRunning) == 0;
  }
  UniqueHandle channel = TakeChannel();
  if (!channel) return Fail(kErrorFailedServiceControllerConnect) == 0;
  // The manager queued the start message before the program began.
  const auto start = ReceiveMessage(channel.Get(), false);
  const auto arguments = start ? DecodeStart(*start) : std::nullopt;
  if (!arguments) return Fail(kErrorFailedServiceControllerConnect) == 0;
  auto stopped = ManualResetEvent::Create();
  if (!stopped) return false;
  if (const uint32_t error =
          SendMessage(channel.Get(), EncodeWords(ChannelMessage::kConnected, {}))) {
    return Fail(error == kErrorBrokenPipe ? kErrorFailedServiceControllerConnect : error) == 0;
  }
  ServiceStatusTarget target(std::move(channel), std::move(stopped));
  {
    std::lock_guard lock(g_dispatcher_mutex);
    g_dispatcher = &target;
  }
  std::thread main_thread([&service_main, &arguments] {
    try {
      service_main(*arguments);
    } catch (...) {
      // An escaped exception ends the main like a return without a stop report: the manager
      // sees the process end unreported, as a crash.
    }
  });
  ServeControls(target);
  main_thread.join();
  {
    std::lock_guard lock(g_dispatcher_mutex);
    g_dispatcher = nullptr;
  }
  SetLastError(kErrorSuccess);
  return true;
}

ServiceStatusHandle RegisterServiceControlHandler(std::string_view service_name,
                                                  ServiceControlHandler handler) {
  (void)service_name;
  std::lock_guard lock(g_dispatcher_mutex);
  if (g_dispatcher == nullptr) {
    Fail(kErrorFailedServiceControllerConnect);
    return nullptr;
  }
  g_dispatcher->handler = std::move(handler);
  return g_dispatcher;
}

bool SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status) {
  std::lock_guard lock(g_dispatcher_mutex);
  if (handle == nullptr || handle != g_dispatcher) return Fail(kErrorInvalidHandle) == 0;
  if (status.current_state < kServiceStopped || status.current_state > kServicePaused) {
    return Fail(kErrorInvalidData) == 0;
  }
  if (const uint32_t error = SendMessage(
          handle->Channel(), EncodeWords(ChannelMessage::kStatus, StatusWords(status)))) {
    return Fail(error) == 0;
  }
  if (status.current_state == kServiceStopped) handle->Stopped().Set();
  return true;
}

}  // namespace kivovpn::platform
