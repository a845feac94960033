// Local named pipes, `\\.\pipe\<name>`: one server that serves one client at a time, clients that
// open it by name, and deadline- and abort-bound transfers between the two ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/manual_reset_event.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/core/wait_handle.h"
#include "windows/runner/platform/ipc/login_accounts.h"
#include "windows/runner/platform/ipc/process.h"

namespace kivovpn::platform {

// The most handles one read takes from beside the bytes.
inline constexpr size_t kMaxPassedHandles = 4;

// One end of a connected pipe, as the transfers see it. Each call moves every byte or fails:
//   kErrorOperationAborted  the abort handle is signalled when the transfer would wait (bytes
//                           that can move at once move), or when the deadline has passed
//   kErrorTimeout           the absolute deadline (the clock's milliseconds; 0 = none) passed
//   kErrorBrokenPipe        the peer closed its end
//   another code            what the system reported
class PipeEnd {
 public:
  virtual ~PipeEnd() = default;
  virtual uint32_t Read(std::span<uint8_t> buffer, WaitHandle abort, uint64_t deadline) = 0;
  virtual uint32_t Write(std::span<const uint8_t> buffer, WaitHandle abort, uint64_t deadline) = 0;
};

// A connected pipe socket (either side).
class PipeConnection final : public PipeEnd {
 public:
  PipeConnection(UniqueHandle socket, const Clock& clock)
      : socket_(std::move(socket)), clock_(clock) {}

  uint32_t Read(std::span<uint8_t> buffer, WaitHandle abort, uint64_t deadline) override;
  uint32_t Write(std::span<const uint8_t> buffer, WaitHandle abort, uint64_t deadline) override;

  // Read, also taking the handles the peer passed beside the bytes (at most kMaxPassedHandles in
  // all; any beyond are closed at once). Handles received before a failure are kept in
  // `handles` for the caller to close.
  uint32_t ReadWithHandles(std::span<uint8_t> buffer, WaitHandle abort, uint64_t deadline,
                           std::vector<UniqueHandle>& handles);
  // Write, passing a duplicate of `handle` to the peer with the first bytes.
  uint32_t WriteWithHandle(std::span<const uint8_t> buffer, int handle, WaitHandle abort,
                           uint64_t deadline);

  // The pid of the process at the other end, as the kernel recorded it when the two ends met
  // (the server's when this is the client's end); 0 when it cannot be read.
  uint32_t PeerProcessId() const;
  // The account the process at the other end ran as when the two ends met (for a client, the
  // server's when it began to listen); empty when it cannot be read. Unlike the process's image,
  // any account may read it.
  std::optional<uint32_t> PeerUserId() const;

  // The process at the other end as the kernel recorded it for this connection (for a client, the
  // server that listens): its id in `pid` (0 when it cannot be read), and the process held, empty
  // when it has ended or cannot be opened.
  std::unique_ptr<ProcessRef> PeerProcess(uint32_t& pid) const;

 private:
  uint32_t Transfer(uint8_t* data, size_t size, bool write, WaitHandle abort, uint64_t deadline,
                    int pass_handle = -1, std::vector<UniqueHandle>* received = nullptr);

  UniqueHandle socket_;
  const Clock& clock_;
};

// Who may open the pipe. The server authenticates its peers itself afterwards in the first two
// forms; a peer the form does not admit is refused as it connects, before anything is read.
struct PipeSecurity {
  enum class Admitted {
    kAnyLocalUser,
    kLoginUsers,  // root and the machine's login users (LoginAccounts), no system account
    kOnlyUser,
  };
  static PipeSecurity AnyLocalUser() { return PipeSecurity{Admitted::kAnyLocalUser, 0}; }
  static PipeSecurity LoginUsers() { return PipeSecurity{Admitted::kLoginUsers, 0}; }
  static PipeSecurity OnlyUser(uint32_t uid) { return PipeSecurity{Admitted::kOnlyUser, uid}; }

  Admitted admitted = Admitted::kAnyLocalUser;
  uint32_t uid = 0;  // the one user of kOnlyUser
  // Refuses, as it connects, a peer whose process the dynamic loader was told at its start to
  // load code of the starter's choice into, or that another process traces (see
  // InspectProcessInjection); a process found clean is not read again when it connects again.
  bool refuse_injected_peers = false;
};

// Where a pipe name lives. Only root serves the machine's pipes, in the machine's pipe folder. Any
// process may serve a user pipe: it lives in the runtime folder of the server's account, which
// only that account can use, so no other account can take its name over, remove it or put a
// socket of its own in its place. A client of a user pipe names the account whose pipe it opens.
// The two kinds never share a name: every side says which one it means.
enum class PipeScope : uint8_t { kMachine, kUser };

// The connected client as the kernel saw it when it connected. process is empty when the client
// had already ended when it was taken; a server that leaves that check to its caller
// (SetPeerAliveCheck) may hand out an ended one, which the caller's IsAlive() then shows.
struct PipePeer {
  uint32_t pid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::unique_ptr<ProcessRef> process;
};

// The one server of a pipe name. Its methods are for one serving thread; the abort handles given
// to them may be signalled from anywhere.
class PipeServer final : public PipeEnd {
 public:
  // Fails with kErrorInvalidName for a malformed name, kErrorAccessDenied when another live server
  // holds the name or the pipe folder is not trusted, or the system's code. The login users are
  // those of the machine's login configuration when the server is made.
  // A user pipe needs the caller's runtime folder (see OpenSessionFolder): kErrorAccessDenied when
  // it is not the caller's alone, the system's code when it cannot be made.
  static std::unique_ptr<PipeServer> Create(const SystemPaths& paths, std::string_view pipe_name,
                                            const PipeSecurity& security, const Clock& clock,
                                            uint32_t& error, PipeScope scope = PipeScope::kMachine);
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;
  // Stops accepting, removes the name and lets the next server take it.
  ~PipeServer() override;

  // Waits for a client until the absolute deadline (the clock's milliseconds; 0 = none). 0 when
  // one is connected, also when it connected before the call or is already being served. When an
  // abort handle ends the wait: kErrorCancelled if two were given, kErrorOperationAborted if one or
  // none; kErrorTimeout at the deadline; a failed wait gives its own code.
  uint32_t Connect(WaitHandle first_abort = {}, WaitHandle second_abort = {},
                   uint64_t deadline = 0);
  // Drops the current client (it sees the pipe broken) and frees the pipe for the next one.
  void Disconnect();
  // Frees the pipe for the next client while the current one is still being finished: one that
  // opens it now is connected and waits for the next Connect instead of finding the pipe busy.
  void AdmitNext();
  // The current client; null while none is connected.
  const PipePeer* Peer() const { return connection_ ? &peer_ : nullptr; }
  // Who proves that the identity of each next client's process is the held process's: the server
  // as it takes the client (the default), or the caller with the peer process's IsAlive() after
  // its own last read of it, before it trusts any of them.
  void SetPeerAliveCheck(ProcessRef::AliveCheck check) { peer_check_ = check; }

  // Transfers with the current client; kErrorPipeNotConnected without one.
  uint32_t Read(std::span<uint8_t> buffer, WaitHandle abort, uint64_t deadline) override;
  uint32_t Write(std::span<const uint8_t> buffer, WaitHandle abort, uint64_t deadline) override;
  uint32_t ReadWithHandles(std::span<uint8_t> buffer, WaitHandle abort, uint64_t deadline,
                           std::vector<UniqueHandle>& handles);

 private:
  PipeServer(UniqueHandle folder, UniqueHandle lock, UniqueHandle listener, std::string file_name,
             std::optional<LoginAccounts> admitted, bool refuse_injected, const Clock& clock,
             std::unique_ptr<ManualResetEvent> stop, std::unique_ptr<ManualResetEvent> arrived);
  void AcceptLoop();
  void Admit(UniqueHandle client);
  // On the acceptor: whether the peer's process is one this server lets in; `peer` gets it.
  bool AdmitsPeerProcess(int client, PipePeer& peer, uint64_t connected_ticks);
  bool TakeWaitingClient();

  UniqueHandle folder_;
  UniqueHandle lock_;
  UniqueHandle listener_;
  std::string file_name_;
  std::optional<LoginAccounts> admitted_;  // the accounts let in; empty: the socket's mode decides
  const bool refuse_injected_;
  std::optional<ProcessIdentity> clean_peer_;  // acceptor only: the last peer found not injected
  uint64_t node_device_ = 0;  // the socket file this server made, removed only if still there
  uint64_t node_inode_ = 0;
  const Clock& clock_;
  std::unique_ptr<ManualResetEvent> stop_;     // ends the acceptor
  std::unique_ptr<ManualResetEvent> arrived_;  // set while a client waits to be taken

  std::mutex mutex_;
  UniqueHandle waiting_;        // guarded: an admitted client not yet taken by Connect
  uint64_t waiting_since_ = 0;  // guarded: when it was admitted, in clock ticks since boot
  // guarded: the waiting client's pid, uid and gid as the kernel recorded them at connect, when
  // its admission read them (no process yet)
  std::optional<PipePeer> waiting_peer_;
  bool serving_ = false;        // guarded: a client is taken and not yet disconnected

  std::unique_ptr<PipeConnection> connection_;
  PipePeer peer_;
  // Set by the serving thread, read by the acceptor too.
  std::atomic<ProcessRef::AliveCheck> peer_check_{ProcessRef::AliveCheck::kAfterEachRead};
  std::thread acceptor_;
};

// Removes what a server that is gone left of a pipe name (its socket and its lock file): 0 when
// nothing of it is left, also when there was nothing; kErrorPipeBusy while a live server has the
// name; kErrorInvalidName for a malformed name, or the system's code.
uint32_t RemoveAbandonedPipe(const SystemPaths& paths, std::string_view pipe_name,
                             PipeScope scope = PipeScope::kMachine);

// Opening a pipe by name.
class PipeClient {
 public:
  // Waits for the server's answer until the deadline (0 = none). Fails with kErrorInvalidName for a
  // malformed name, kErrorFileNotFound when no live server has the name, kErrorPipeBusy while the
  // server is busy with another client, kErrorAccessDenied when the pipe is not for this user
  // (by the socket's mode or the server's refusal) or its folder is not trusted, kErrorTimeout when
  // the deadline passes.
  static std::unique_ptr<PipeConnection> Open(const SystemPaths& paths, std::string_view pipe_name,
                                              uint64_t deadline, const Clock& clock,
                                              uint32_t& error);
  // Opens the user pipe that the account `server_uid` serves in its runtime folder, as Open does.
  // Before anything connects the folder is checked (root connects where a user chose the
  // sockets): kErrorAccessDenied for a symlink, anything but a folder, a folder of another owner
  // or one that group or others may write. Whichever process of that account took the name
  // serves it: the caller checks who it is.
  static std::unique_ptr<PipeConnection> OpenUserPipe(const SystemPaths& paths,
                                                      std::string_view pipe_name,
                                                      uint32_t server_uid, uint64_t deadline,
                                                      const Clock& clock, uint32_t& error);
};

}  // namespace kivovpn::platform
