#include "windows/runner/platform/ipc/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/linked_lock_linux.h"
#include "windows/runner/platform/ipc/pipe_folder_linux.h"
#include "windows/runner/platform/ipc/process_injection.h"
#include "windows/runner/platform/ipc/socket_peer_linux.h"

namespace kivovpn::platform {
namespace {

// The peer as the kernel recorded it at connect; its process is opened apart.
PipePeer PeerOf(const ucred& credentials) {
  return PipePeer{static_cast<uint32_t>(credentials.pid), static_cast<uint32_t>(credentials.uid),
                  static_cast<uint32_t>(credentials.gid), nullptr};
}

constexpr int kBacklog = 16;
constexpr mode_t kAnyUserMode = 0666;
constexpr mode_t kOneUserMode = 0600;
// Pause of the acceptor when the system refuses a new descriptor, instead of spinning.
constexpr uint64_t kAcceptRetryMs = 50;

// A name in the pipe folder that is removed when the scope ends, unless kept.
class ScopedName {
 public:
  ScopedName(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}
  ~ScopedName() {
    if (!name_.empty()) ::unlinkat(folder_, name_.c_str(), 0);
  }
  ScopedName(const ScopedName&) = delete;
  ScopedName& operator=(const ScopedName&) = delete;
  void Keep() { name_.clear(); }

 private:
  int folder_;
  std::string name_;
};

}  // namespace

std::unique_ptr<PipeServer> PipeServer::Create(const SystemPaths& paths, std::string_view pipe_name,
                                               const PipeSecurity& security, const Clock& clock,
                                               uint32_t& error, PipeScope scope) {
  const std::optional<std::string> file_name = PipeFileName(pipe_name);
  if (!file_name) {
    error = kErrorInvalidName;
    return nullptr;
  }
  UniqueHandle folder = OpenPipeFolder(paths, scope, /*create=*/true, error);
  if (!folder) return nullptr;

  // The lock makes this the only server of the name. It dies with its process, so a socket whose
  // lock is free was left by a server that is gone and may be replaced.
  UniqueHandle lock = TakeLinkedLock(folder.Get(), PipeLockFileName(*file_name).c_str(), error);
  if (!lock) {
    // Like a first-instance pipe whose name is taken.
    if (error == kErrorLockViolation) error = kErrorAccessDenied;
    return nullptr;
  }

  const std::optional<std::string> bind_name = PipeBindFileName();
  if (!bind_name) {
    error = kErrorGenFailure;
    return nullptr;
  }
  UniqueHandle listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener) {
    error = Win32FromErrno(errno);
    return nullptr;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string bind_path = DescriptorPath(folder.Get(), *bind_name);
  std::memcpy(address.sun_path, bind_path.c_str(), bind_path.size() + 1);
  if (::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = Win32FromErrno(errno);
    return nullptr;
  }
  ScopedName bound(folder.Get(), *bind_name);
  struct stat node {};
  if (::fstatat(folder.Get(), bind_name->c_str(), &node, AT_SYMLINK_NOFOLLOW) != 0) {
    error = Win32FromErrno(errno);
    return nullptr;
  }

  // The login users' range cannot be put in a mode: every account may connect, and the acceptor
  // refuses those outside it.
  std::optional<LoginAccounts> admitted;
  if (security.admitted == PipeSecurity::Admitted::kLoginUsers) {
    admitted = LoginAccounts::Read(paths);
  }
  // Owner and mode are set, and only then are clients let in and the name made visible, so no
  // client ever finds the pipe with other permissions.
  // Only root gives the socket away; any other server keeps it as its own, and may make it one
  // user's only when that user is itself.
  const bool one_user = security.admitted == PipeSecurity::Admitted::kOnlyUser;
  const bool privileged = ::geteuid() == 0;
  const uid_t owner = one_user     ? static_cast<uid_t>(security.uid)
                      : privileged ? 0
                                   : static_cast<uid_t>(-1);
  const gid_t group = privileged ? 0 : static_cast<gid_t>(-1);
  const mode_t mode = one_user ? kOneUserMode : kAnyUserMode;
  if (::fchownat(folder.Get(), bind_name->c_str(), owner, group, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fchmodat(folder.Get(), bind_name->c_str(), mode, 0) != 0 ||
      ::listen(listener.Get(), kBacklog) != 0 ||
      ::renameat(folder.Get(), bind_name->c_str(), folder.Get(), file_name->c_str()) != 0) {
    error = Win32FromErrno(errno);
    return nullptr;
  }
  bound.Keep();
  ScopedName published(folder.Get(), *file_name);

  auto stop = ManualResetEvent::Create();
  auto arrived = ManualResetEvent::Create();
  if (!stop || !arrived) {
    error = GetLastError();
    return nullptr;
  }
  std::unique_ptr<PipeServer> server(new PipeServer(
      std::move(folder), std::move(lock), std::move(listener), *file_name, std::move(admitted),
      security.refuse_injected_peers, clock, std::move(stop), std::move(arrived)));
  server->node_device_ = node.st_dev;
  server->node_inode_ = node.st_ino;
  published.Keep();  // the server removes it from here on
  try {
    server->acceptor_ = std::thread(&PipeServer::AcceptLoop, server.get());
  } catch (const std::system_error&) {
    error = kErrorNotEnoughMemory;
    return nullptr;
  }
  error = kErrorSuccess;
  return server;
}

PipeServer::PipeServer(UniqueHandle folder, UniqueHandle lock, UniqueHandle listener,
                       std::string file_name, std::optional<LoginAccounts> admitted,
                       bool refuse_injected, const Clock& clock,
                       std::unique_ptr<ManualResetEvent> stop,
                       std::unique_ptr<ManualResetEvent> arrived)
    : folder_(std::move(folder)),
      lock_(std::move(lock)),
      listener_(std::move(listener)),
      file_name_(std::move(file_name)),
      admitted_(std::move(admitted)),
      refuse_injected_(refuse_injected),
      clock_(clock),
      stop_(std::move(stop)),
      arrived_(std::move(arrived)) {}

PipeServer::~PipeServer() {
  if (acceptor_.joinable()) {
    stop_->Set();
    acceptor_.join();
  }
  // Removed while the lock is still held, so the name cannot be a newer server's yet.
  struct stat node {};
  if (::fstatat(folder_.Get(), file_name_.c_str(), &node, AT_SYMLINK_NOFOLLOW) == 0 &&
      node.st_dev == node_device_ && node.st_ino == node_inode_) {
    ::unlinkat(folder_.Get(), file_name_.c_str(), 0);
  }
  ::unlinkat(folder_.Get(), PipeLockFileName(file_name_).c_str(), 0);
  // The members close the clients, the listening socket and then the lock.
}

uint32_t RemoveAbandonedPipe(const SystemPaths& paths, std::string_view pipe_name,
                             PipeScope scope) {
  const std::optional<std::string> file_name = PipeFileName(pipe_name);
  if (!file_name) return kErrorInvalidName;
  uint32_t error = kErrorSuccess;
  const UniqueHandle folder = OpenPipeFolder(paths, scope, /*create=*/false, error);
  if (!folder) return error == kErrorFileNotFound || error == kErrorPathNotFound ? 0 : error;
  // Held, the name is nobody's but this caller's until both files are gone.
  const UniqueHandle lock =
      TakeLinkedLock(folder.Get(), PipeLockFileName(*file_name).c_str(), error);
  if (!lock) return error == kErrorLockViolation ? kErrorPipeBusy : error;
  ::unlinkat(folder.Get(), file_name->c_str(), 0);
  ::unlinkat(folder.Get(), PipeLockFileName(*file_name).c_str(), 0);
  return kErrorSuccess;
}

void PipeServer::AcceptLoop() {
  const WaitHandle handles[] = {stop_->Handle(), WaitHandle{listener_.Get()}};
  for (;;) {
    const WaitResult woken = WaitForAny(handles, kInfinite);
    if (woken.kind != WaitResult::Kind::kSignaled || woken.index == 0) return;
    for (;;) {
      const int client = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client >= 0) {
        // Back to the wait, which returns at once while more are queued: a lone client costs
        // no accept that finds none.
        Admit(UniqueHandle(client));
        break;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK && stop_->Wait(kAcceptRetryMs)) return;
      break;
    }
  }
}

bool PipeServer::AdmitsPeerProcess(int client, PipePeer& peer, uint64_t connected_ticks) {
  // Opened here rather than when the client is taken, so that the verdict is on its identity.
  peer.process = OpenPeerProcess(client, peer.pid, connected_ticks, peer_check_.load());
  if (!peer.process) return false;
  // A process checked once is not read again: what it was started with stays, and once it is
  // not dumpable, as the desktop client makes itself, only a privileged process may trace it.
  if (clean_peer_ == peer.process->Identity()) return true;
  std::optional<CodeInjection> injection;
  if (InspectProcessInjection(peer.pid, injection) != kErrorSuccess || injection) return false;
  clean_peer_ = peer.process->Identity();
  return true;
}

void PipeServer::Admit(UniqueHandle client) {
  const uint64_t connected_ticks = BootTicks();
  // The account is judged as the kernel recorded it at connect, before a byte is read from it.
  std::optional<PipePeer> recorded;
  if (admitted_ || refuse_injected_) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    bool let_in = ::getsockopt(client.Get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
                  (!admitted_ || admitted_->Admits(static_cast<uint32_t>(credentials.uid)));
    if (let_in) recorded = PeerOf(credentials);
    if (let_in && refuse_injected_) {
      let_in = AdmitsPeerProcess(client.Get(), *recorded, connected_ticks);
    }
    if (!let_in) {
      ::send(client.Get(), &kPipeAnswerDenied, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      return;
    }
  }
  std::lock_guard<std::mutex> guard(mutex_);
  // One client at a time: it is taken while nobody else waits or is being served.
  const bool free = !waiting_ && !serving_;
  const uint8_t answer = free ? kPipeAnswerConnected : kPipeAnswerBusy;
  if (::send(client.Get(), &answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1 || !free) return;
  waiting_ = std::move(client);
  waiting_peer_ = std::move(recorded);
  waiting_since_ = connected_ticks;
  arrived_->Set();
}

bool PipeServer::TakeWaitingClient() {
  UniqueHandle client;
  uint64_t accepted_ticks = 0;
  std::optional<PipePeer> recorded;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!waiting_) return false;
    client = std::move(waiting_);
    accepted_ticks = waiting_since_;
    recorded = std::exchange(waiting_peer_, std::nullopt);
    arrived_->Reset();
    serving_ = true;
  }
  // A client that has already gone is dropped here, so that Connect never hands out, and its
  // caller never retries, a connection that is dead from the start.
  pollfd state{client.Get(), 0, 0};
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if ((::poll(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLERR)) != 0) ||
      (!recorded &&
       ::getsockopt(client.Get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)) {
    std::lock_guard<std::mutex> guard(mutex_);
    serving_ = false;
    return false;
  }
  // The credentials the admission read are the ones recorded at connect: not read again.
  if (!recorded) {
    recorded = PeerOf(credentials);
  }
  peer_ = std::move(*recorded);
  if (!peer_.process) {
    peer_.process = OpenPeerProcess(client.Get(), peer_.pid, accepted_ticks, peer_check_.load());
  }
  connection_ = std::make_unique<PipeConnection>(std::move(client), clock_);
  return true;
}

uint32_t PipeServer::Connect(WaitHandle first_abort, WaitHandle second_abort, uint64_t deadline) {
  if (connection_) return kErrorSuccess;  // already connected counts as connected
  const bool two_aborts = first_abort.IsValid() && second_abort.IsValid();
  const WaitHandle handles[] = {arrived_->Handle(), first_abort, second_abort};
  for (;;) {
    if (TakeWaitingClient()) return kErrorSuccess;
    uint64_t timeout = kInfinite;
    if (deadline != 0) {
      timeout = MsUntil(clock_, deadline);
      if (timeout == 0) return kErrorTimeout;
    }
    const WaitResult woken = WaitForAny(handles, timeout);
    if (woken.kind == WaitResult::Kind::kFailed) return woken.error;
    if (woken.kind == WaitResult::Kind::kTimeout) continue;  // the deadline is checked above
    if (woken.index == 0) continue;
    // With two abort handles a client that arrived meanwhile still counts; with one, the abort
    // wins and the client stays for the next call.
    if (two_aborts && TakeWaitingClient()) return kErrorSuccess;
    return two_aborts ? kErrorCancelled : kErrorOperationAborted;
  }
}

void PipeServer::Disconnect() {
  if (!connection_) return;
  {
    // Freed before the client is closed: a client that sees the end and opens again at once must
    // not find the pipe still busy.
    std::lock_guard<std::mutex> guard(mutex_);
    serving_ = false;
  }
  connection_.reset();
  peer_ = PipePeer{};
}

void PipeServer::AdmitNext() {
  std::lock_guard<std::mutex> guard(mutex_);
  serving_ = false;
}

uint32_t PipeServer::Read(std::span<uint8_t> buffer, WaitHandle abort, uint64_t deadline) {
  return connection_ ? connection_->Read(buffer, abort, deadline) : kErrorPipeNotConnected;
}

uint32_t PipeServer::Write(std::span<const uint8_t> buffer, WaitHandle abort, uint64_t deadline) {
  return connection_ ? connection_->Write(buffer, abort, deadline) : kErrorPipeNotConnected;
}

uint32_t PipeServer::ReadWithHandles(std::span<uint8_t> buffer, WaitHandle abort,
                                     uint64_t deadline, std::vector<UniqueHandle>& handles) {
  return connection_ ? connection_->ReadWithHandles(buffer, abort, deadline, handles)
                     : kErrorPipeNotConnected;
}

}  // namespace kivovpn::platform
