// Processes by reference: a held process handle that stays bound to one process, never a bare pid,
// and the identity (pid + start time) that tells a process apart from a later one with its pid.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/core/wait_handle.h"
#include "windows/runner/platform/security/caller_token.h"

namespace kivovpn::platform {

uint32_t CurrentProcessId();

// A pid is reused once its process is gone; together with the start time (clock ticks since boot)
// it names exactly one process of the machine's run.
struct ProcessIdentity {
  uint32_t pid = 0;
  uint64_t start_time = 0;
  bool operator==(const ProcessIdentity&) const = default;
};

// Holds one running process. Opening reads the identity after the handle is held and checks the
// process is still alive, so the identity always belongs to the held process; what else is read
// of it is checked the same way.
class ProcessRef {
 public:
  // Who proves that a read of the process read the held one: the read itself, by a look that the
  // process still lives right after it, or the caller, by one IsAlive() after its last read and
  // before it trusts any of them (a live process's pid has named it all along).
  enum class AliveCheck { kAfterEachRead, kByCaller };

  // Fails with kErrorInvalidParameter for pid 0, a process that does not exist or has ended.
  static std::unique_ptr<ProcessRef> Open(uint32_t pid, uint32_t& error);
  // Open, and only when the process is the one named (else kErrorInvalidParameter).
  static std::unique_ptr<ProcessRef> OpenIfIdentity(const ProcessIdentity& identity,
                                                    uint32_t& error);
  // Takes a process handle obtained elsewhere (a peer's handle from its socket) for process pid.
  // With kByCaller the identity is the held process's only once the caller has seen it alive.
  static std::unique_ptr<ProcessRef> Adopt(UniqueHandle process, uint32_t pid, uint32_t& error,
                                           AliveCheck check = AliveCheck::kAfterEachRead);
  // Takes a handle received from another process, whose pid is read from the handle itself:
  // kErrorInvalidHandle for a descriptor that is no process handle, kErrorInvalidParameter for a
  // process that has ended.
  static std::unique_ptr<ProcessRef> FromHandle(UniqueHandle process, uint32_t& error);
  // Takes the handle of a child this process started: its exit code can be read, and it is
  // reaped when the reference goes after it ended. Unlike Adopt, a child that already ended is
  // taken too.
  static std::unique_ptr<ProcessRef> AdoptChild(UniqueHandle process, uint32_t pid,
                                                uint32_t& error);

  ProcessRef(const ProcessRef&) = delete;
  ProcessRef& operator=(const ProcessRef&) = delete;
  ~ProcessRef();

  const ProcessIdentity& Identity() const { return identity_; }
  bool IsAlive() const;
  // Signalled once the process has ended; fit to be an abort handle.
  WaitHandle Handle() const { return WaitHandle{handle_.Get()}; }
  // True when the process ended within the time-out (kInfinite waits for ever).
  bool Wait(uint64_t timeout_ms) const;

  // The full path of the process's program; empty when it cannot be read, is
  // kModulePathCapacity characters or longer, or the process ended meanwhile.
  std::optional<std::filesystem::path> ImagePath() const;
  // ImagePath with the identity of the file the process runs (the file itself, also once its path
  // names another): what tells a process running a held file apart from one running its copy.
  struct Image {
    std::filesystem::path path;
    uint64_t device = 0;
    uint64_t inode = 0;
  };
  std::optional<Image> RunningImage(AliveCheck check = AliveCheck::kAfterEachRead) const;
  // The name the process runs under (its program's file name, cut to 15 bytes, as its last start
  // of a program set it): unlike the image, any account may read it of any process. Empty when it
  // cannot be read or the process ended meanwhile.
  std::optional<std::string> ProgramName() const;
  // For a child taken with AdoptChild: kStillActive while it runs, else the Win32 code it exited
  // with (read through the exit-code table; 128 + the signal for one ended by a signal). Empty
  // for a process that is no child of this one, or when it cannot be read.
  std::optional<uint32_t> ExitCode() const;

  // The process's effective account (uid, gid, the supplementary groups it holds); empty when it
  // cannot be read or the process ended meanwhile.
  std::optional<CallerToken> EffectiveAccount(
      AliveCheck check = AliveCheck::kAfterEachRead) const;

 private:
  ProcessRef(UniqueHandle handle, ProcessIdentity identity, bool child = false)
      : handle_(std::move(handle)), identity_(identity), child_(child) {}

  UniqueHandle handle_;
  ProcessIdentity identity_;
  bool child_ = false;
};

// A handle of this process (a pidfd), close-on-exec: a child given it can wait for this process's
// end and cannot be fooled by a later process with the same pid.
UniqueHandle OpenOwnProcessHandle(uint32_t& error);

// One descriptor a started program receives, at a fixed number (3 or above).
struct InheritedHandle {
  int handle = -1;
  int number = -1;
};

// Starts the program held open by `program` (executed from that descriptor, never looked up by
// path again) with `argv` (argv[0] the name it runs under), in `working_folder`, with this
// process's environment. Its standard streams are /dev/null; of this process's descriptors it
// receives exactly the `inherited` ones, at their numbers, and no other. Returns the started child
// (exit code readable), or null with kErrorInvalidParameter for bad numbers or arguments, or the
// system's code of the failed start.
std::unique_ptr<ProcessRef> StartWithInheritedHandles(int program,
                                                      std::span<const std::string> argv,
                                                      std::span<const InheritedHandle> inherited,
                                                      const std::filesystem::path& working_folder,
                                                      uint32_t& error);

// The same with exactly `environment` ("NAME=value" entries) as the program's environment, and a
// program that the kernel ends (SIGKILL) as soon as this process ends: what a job that kills on
// close is for its processes. The child checks this process is still its parent before it runs.
std::unique_ptr<ProcessRef> StartBoundProgram(int program, std::span<const std::string> argv,
                                              std::span<const std::string> environment,
                                              std::span<const InheritedHandle> inherited,
                                              const std::filesystem::path& working_folder,
                                              uint32_t& error);

// Ends the held process at once (SIGKILL through its handle); 0, or the system's code.
uint32_t KillProcess(const ProcessRef& process);

}  // namespace kivovpn::platform
