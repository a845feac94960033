#include "windows/runner/platform/network/wireguard_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/folder_watch.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/shared_memory_child_linux.h"

namespace kivovpn::platform {
namespace {

constexpr const char* kProgramFolders[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                           "/usr/bin", "/sbin", "/bin"};
constexpr char kProgramPath[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr size_t kMaxInterfaceName = 15;
constexpr uint64_t kPollMs = 10;
constexpr int kExchangeTimeoutMs = 5000;
constexpr uint64_t kStopGraceMs = 5000;
constexpr size_t kReplyChunk = 4096;
constexpr size_t kMaxReply = 1 << 20;

std::string SocketPath(const std::filesystem::path& folder, const std::string& name) {
  return (folder / (name + ".sock")).string();
}

bool FitsSocketAddress(const std::string& path) {
  return path.size() < sizeof(sockaddr_un::sun_path);
}

bool IsProgramControlFolder(const std::filesystem::path& folder) {
  return folder.lexically_normal() == kWireGuardProgramControlFolder;
}

// The folder, and the program's own that it is mounted on (which the program would make itself),
// as the program makes its own: open to all, the sockets in it for root alone.
uint32_t MakeControlFolders(const std::filesystem::path& folder) {
  std::error_code made;
  std::filesystem::create_directories(folder.parent_path(), made);
  if (made) return Win32FromErrno(made.value());
  for (const char* path : {folder.c_str(), kWireGuardProgramControlFolder}) {
    if (::mkdir(path, 0755) != 0 && errno != EEXIST) return Win32FromErrno(errno);
  }
  return kErrorSuccess;
}

// The program from the first folder that has it; it runs as root, so only root may change it.
UniqueHandle OpenProgram(uint32_t& error) {
  for (const char* folder : kProgramFolders) {
    const std::string path = std::string(folder) + "/" + kWireGuardProgramName;
    UniqueHandle program(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!program) continue;
    struct stat status {};
    if (::fstat(program.Get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != 0 ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) || !(status.st_mode & S_IXUSR)) {
      error = kErrorAccessDenied;
      return UniqueHandle();
    }
    error = kErrorSuccess;
    return program;
  }
  error = kErrorFileNotFound;
  return UniqueHandle();
}

UniqueHandle ConnectControlSocket(const std::filesystem::path& folder, const std::string& name,
                                  uint32_t& error) {
  const std::string path = SocketPath(folder, name);
  if (!FitsSocketAddress(path)) {
    error = kErrorFilenameExceedsRange;
    return UniqueHandle();
  }
  UniqueHandle socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) {
    error = Win32FromErrno(errno);
    return socket;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    error = errno == ENOENT || errno == ECONNREFUSED ? kErrorFileNotFound : Win32FromErrno(errno);
    return UniqueHandle();
  }
  error = kErrorSuccess;
  return socket;
}

bool Ended(int pidfd) {
  pollfd fd{pidfd, POLLIN, 0};
  return ::poll(&fd, 1, 0) == 1;
}

// Wakes the wait for the device's socket when something is made in the control folder, or the
// device ends; the poll interval stays as the backstop (a folder the device makes first, a socket
// that does not listen yet).
class ControlFolderWatch {
 public:
  explicit ControlFolderWatch(const std::filesystem::path& folder) {
    uint32_t error = kErrorSuccess;
    watch_ = FolderWatch::Create(error);
    if (watch_ && watch_->Add(folder, IN_CREATE | IN_ONLYDIR, error) < 0) watch_.reset();
  }

  void Wait(int pidfd, uint64_t milliseconds) {
    const int folder = watch_ ? watch_->Descriptor() : -1;
    std::array<pollfd, 2> fds{{{folder, POLLIN, 0}, {pidfd, POLLIN, 0}}};
    ::poll(fds.data(), fds.size(), static_cast<int>(milliseconds));
    // What was made does not matter: the caller tries the socket again.
    if (fds[0].revents != 0) watch_->Drain([](const FolderNotice&) {});
  }

 private:
  std::unique_ptr<FolderWatch> watch_;  // empty where the kernel cannot watch the folder
};

struct DeviceChild {
  int program;
  pid_t parent;
  char* const* argv;
  char* const* envp;
  // Shown to the program in place of its own folder; null for its own.
  const char* control_folder;
  // The errno of the step of that showing that failed, written by the child before it ends.
  int failure;
};

// The program makes its sockets in its own folder only: in a mount namespace of its own, the
// control folder is mounted there. Its mounts become slaves, not private copies: what the machine
// unmounts later (a network namespace's name among them) goes from this copy too, so that the
// device keeps nothing of it alive, and nothing mounted here reaches the machine.
bool ShowControlFolder(const char* folder) {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) == 0 &&
         ::mount(folder, kWireGuardProgramControlFolder, nullptr, MS_BIND, nullptr) == 0;
}

// The device program's start (see StartChildSharingMemory).
int RunDeviceChild(void* argument) {
  DeviceChild& start = *static_cast<DeviceChild*>(argument);
  // The device goes with the tunnel that made it.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != start.parent) ::_exit(127);
  if (start.control_folder != nullptr && !ShowControlFolder(start.control_folder)) {
    start.failure = errno;
    ::_exit(127);
  }
  if (::dup2(start.program, 3) < 0) ::_exit(127);
  ::syscall(SYS_close_range, 4u, ~0u, 0u);
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::syscall(SYS_execveat, 3, "", start.argv, start.envp, AT_EMPTY_PATH);
  ::_exit(127);
}

}  // namespace

bool IsValidWireGuardInterfaceName(const std::string& name) {
  if (name.empty() || name.size() > kMaxInterfaceName || name == "." || name == "..") return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::unique_ptr<WireGuardDevice> WireGuardDevice::Start(const std::filesystem::path& control_folder,
                                                        const std::string& interface_name,
                                                        uint64_t timeout_ms, uint32_t& error) {
  if (!IsValidWireGuardInterfaceName(interface_name)) {
    error = kErrorInvalidParameter;
    return nullptr;
  }
  if (!FitsSocketAddress(SocketPath(control_folder, interface_name))) {
    error = kErrorFilenameExceedsRange;
    return nullptr;
  }
  UniqueHandle program = OpenProgram(error);
  if (!program) return nullptr;
  // A socket that answers belongs to a device of this name already running.
  if (ConnectControlSocket(control_folder, interface_name, error)) {
    error = kErrorObjectAlreadyExists;
    return nullptr;
  }
  const bool own_folder = IsProgramControlFolder(control_folder);
  if (!own_folder && (error = MakeControlFolders(control_folder))) return nullptr;
  // Watched from before the start, so that no socket is made unseen.
  ControlFolderWatch watch(control_folder);
  // Made before the child: it shares this multithreaded process's memory and only calls the kernel.
  std::string argument0 = kWireGuardProgramName;
  std::string argument1 = "-f";
  std::string argument2 = interface_name;
  char* const argv[] = {argument0.data(), argument1.data(), argument2.data(), nullptr};
  std::string path = kProgramPath;
  char* const envp[] = {path.data(), nullptr};
  std::string shown_folder = control_folder.string();
  DeviceChild start{
      program.Get(), ::getpid(), argv, envp, own_folder ? nullptr : shown_folder.c_str(), 0};
  int start_error = 0;
  const pid_t child = StartChildSharingMemory(&RunDeviceChild, &start, start_error);
  if (child < 0) {
    error = Win32FromErrno(start_error);
    return nullptr;
  }
  // The child has ended or executed the program by now: its word is final.
  if (start.failure != 0) {
    error = Win32FromErrno(start.failure);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
  }
  UniqueHandle process(static_cast<int>(::syscall(SYS_pidfd_open, child, 0u)));
  if (!process) {
    error = Win32FromErrno(errno);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return nullptr;
  }
  std::unique_ptr<WireGuardDevice> device(
      new WireGuardDevice(control_folder, interface_name, std::move(process), child));
  const Clock& clock = SystemClock();
  const uint64_t deadline = clock.NowMs() + timeout_ms;
  while (true) {
    if (ConnectControlSocket(control_folder, interface_name, error)) {
      error = kErrorSuccess;
      return device;
    }
    if (Ended(device->process_.Get())) {
      error = kErrorProcessAborted;
      return nullptr;
    }
    if (MsUntil(clock, deadline) == 0) {
      error = kErrorTimeout;
      return nullptr;
    }
    watch.Wait(device->process_.Get(), std::min(kPollMs, MsUntil(clock, deadline)));
  }
}

WireGuardDevice::~WireGuardDevice() {
  ::syscall(SYS_pidfd_send_signal, process_.Get(), SIGTERM, nullptr, 0u);
  pollfd fd{process_.Get(), POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(kStopGraceMs)) != 1) {
    ::syscall(SYS_pidfd_send_signal, process_.Get(), SIGKILL, nullptr, 0u);
  }
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

uint32_t WireGuardDevice::Configure(const SecretBytes& set_request) {
  SecretBytes reply;
  if (const uint32_t error =
          ExchangeWithWireGuardDevice(control_folder_, name_, set_request, reply)) {
    return error;
  }
  const auto code = ReadWireGuardSetReply(reply);
  if (!code) return kErrorInvalidData;
  return *code == 0 ? kErrorSuccess : kErrorInvalidParameter;
}

uint32_t ExchangeWithWireGuardDevice(const std::filesystem::path& control_folder,
                                     const std::string& interface_name, const SecretBytes& request,
                                     SecretBytes& reply) {
  reply.clear();
  if (!IsValidWireGuardInterfaceName(interface_name)) return kErrorInvalidParameter;
  uint32_t error = kErrorSuccess;
  UniqueHandle socket = ConnectControlSocket(control_folder, interface_name, error);
  if (!socket) return error;
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t wrote =
        ::send(socket.Get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return Win32FromErrno(errno);
    sent += static_cast<size_t>(wrote);
  }
  // The reply ends with an empty line; the device keeps the connection open for more requests.
  std::array<uint8_t, kReplyChunk> chunk{};
  while (reply.size() < 2 || reply[reply.size() - 1] != '\n' || reply[reply.size() - 2] != '\n') {
    pollfd fd{socket.Get(), POLLIN, 0};
    const int ready = ::poll(&fd, 1, kExchangeTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) return kErrorTimeout;
    const ssize_t got = ::recv(socket.Get(), chunk.data(), chunk.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || reply.size() + static_cast<size_t>(got) > kMaxReply) {
      WipeBytes(chunk);
      return kErrorInvalidData;
    }
    reply.insert(reply.end(), chunk.begin(), chunk.begin() + got);
  }
  WipeBytes(chunk);
  return kErrorSuccess;
}

}  // namespace kivovpn::platform
