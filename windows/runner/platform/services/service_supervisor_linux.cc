#include "windows/runner/platform/services/service_supervisor_linux.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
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
#include <optional>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/pipe_folder_linux.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/ipc/shared_memory_child_linux.h"
#include "windows/runner/platform/services/service_channel_linux.h"
#include "windows/runner/platform/services/service_dispatcher.h"
#include "windows/runner/platform/services/service_manager.h"
#include "windows/runner/platform/services/service_table_linux.h"

namespace kivovpn::platform {
namespace {

// Descriptor numbers in the supervisor and in the service program.
constexpr int kSupervisorFolderFd = 3;
constexpr int kSupervisorLockFd = 4;
constexpr int kSupervisorReadyFd = 5;
constexpr int kSupervisorProgramFd = 6;
constexpr int kServiceChannelFd = 3;
constexpr int kServiceBinaryFd = 4;
constexpr int kServiceExecErrorFd = 5;
constexpr int kHighFd = 100;

constexpr int kListenBacklog = 16;
constexpr uint64_t kRequestReadTimeoutMs = 1000;
constexpr uint64_t kPollSliceMs = 50;
constexpr const char* kServicePath = kServicePathEntry.data();

constexpr std::string_view kSupervisorProgramName = "kivovpn-service-supervisor";
constexpr std::string_view kSupervisorModeSwitch = "--kivovpn-service-supervisor";

struct ExecError {
  int error_number = 0;
};

// Moves the descriptors, in order, to the numbers from first_target on and closes every other
// descriptor above the standard streams: nothing of the caller's leaks into a root process.
bool KeepOnly(std::span<const int> sources, int first_target) {
  std::array<int, 4> high{};
  if (sources.size() > high.size()) return false;
  for (size_t i = 0; i < sources.size(); ++i) {
    high[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, kHighFd);
    if (high[i] < 0) return false;
  }
  for (size_t i = 0; i < sources.size(); ++i) {
    if (::dup2(high[i], first_target + static_cast<int>(i)) < 0) return false;
  }
  const int first_free = first_target + static_cast<int>(sources.size());
  return ::syscall(SYS_close_range, static_cast<unsigned>(first_free), ~0u, 0u) == 0;
}

// Detached from the caller's terminal and output (a test runner would wait for its pipes).
bool NullStandardStreams() {
  UniqueHandle null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) return false;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::dup2(null.Get(), fd) < 0) return false;
  }
  if (null.Get() <= 2) null.Release();  // it is a standard stream itself now
  return true;
}

// Services run in session 0 whoever starts them: the supervisor, and so every service it starts,
// leaves the caller's login session. Unsetting the login uid unsets the audit session (root holds
// the capability for it). A kernel that refuses (no audit support, login uids made immutable)
// leaves the caller's session; the session-0 checks of the hand-off then refuse, as they must.
void LeaveLoginSession() {
  UniqueHandle loginuid(::open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC));
  if (!loginuid) return;
  constexpr char kUnsetLoginUid[] = "4294967295";
  [[maybe_unused]] const ssize_t written =
      ::write(loginuid.Get(), kUnsetLoginUid, sizeof(kUnsetLoginUid) - 1);
}

void ResetSignals() {
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    ::signal(signal, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// A program run as root must be a file that only root can change.
uint32_t CheckRootProgram(int program) {
  struct stat status {};
  if (::fstat(program, &status) != 0) return Win32FromErrno(errno);
  if (!S_ISREG(status.st_mode) || status.st_uid != 0 || (status.st_mode & (S_IWGRP | S_IWOTH)) ||
      !(status.st_mode & S_IXUSR)) {
    return kErrorAccessDenied;
  }
  return kErrorSuccess;
}

uint32_t ExecErrorToWin32(int error_number) {
  switch (error_number) {
    case ENOEXEC:
    case ELIBBAD:
      return kErrorBadExeFormat;
    case ENOENT:
      return kErrorFileNotFound;
    default:
      return Win32FromErrno(error_number);
  }
}

class Supervisor {
 public:
  Supervisor(SystemPaths paths, std::string name, std::vector<std::string> arguments,
             const Clock& clock, Sleeper& sleeper)
      : paths_(std::move(paths)),
        name_(std::move(name)),
        arguments_(std::move(arguments)),
        clock_(clock),
        sleeper_(sleeper),
        folder_(kSupervisorFolderFd),
        lock_(kSupervisorLockFd),
        ready_(kSupervisorReadyFd) {}

  [[noreturn]] void Run();

 private:
  enum class Ending { kNeverConnected, kCrashed, kStopped };

  uint32_t Listen();
  uint32_t SpawnService(bool first_start);
  Ending Supervise();
  void HandleChannelMessage(const std::vector<uint8_t>& message);
  void DrainChannel();
  void AcceptControl();
  uint32_t DecideControl(uint32_t control) const;
  void AnswerPending(uint32_t code);
  void Answer(int client, uint32_t code);
  void AnswerReady(uint32_t code);
  void WriteStatus();
  bool RestartAfter(Ending ending, uint64_t& delay_ms);
  void WaitWhileStopped(uint64_t delay_ms);

  SystemPaths paths_;
  std::string name_;
  std::vector<std::string> arguments_;
  const Clock& clock_;
  Sleeper& sleeper_;
  UniqueHandle folder_;
  UniqueHandle lock_;
  UniqueHandle ready_;
  UniqueHandle listen_;
  UniqueHandle channel_;
  UniqueHandle service_;  // pidfd of the service process
  pid_t service_pid_ = 0;
  bool connected_ = false;
  bool reported_stopped_ = false;
  uint64_t stopped_at_ = 0;
  UniqueHandle pending_;  // the caller whose control the handler is answering
  uint64_t pending_deadline_ = 0;
  ServiceStatusRecord record_;
  uint32_t failures_ = 0;
  uint64_t last_failure_ms_ = 0;
};

void Supervisor::Run() {
  ::umask(077);
  uint32_t error = kErrorSuccess;
  const auto self = ProcessRef::Open(CurrentProcessId(), error);
  if (!self) {
    AnswerReady(error);
    ::_exit(1);
  }
  record_.supervisor = self->Identity();
  if ((error = Listen())) {
    AnswerReady(error);
    ::_exit(1);
  }
  bool first_start = true;
  while (true) {
    error = SpawnService(first_start);
    first_start = false;
    if (error != kErrorSuccess) {
      record_.status = ServiceStatus{};
      record_.status.win32_exit_code = error;
      WriteStatus();
      AnswerReady(error);
      break;
    }
    const Ending ending = Supervise();
    uint64_t delay_ms = 0;
    if (!RestartAfter(ending, delay_ms)) break;
    WaitWhileStopped(delay_ms);
  }
  // Stopped for good. The socket goes first; a service marked for delete then leaves the table
  // while this supervisor still holds its lock, which goes last with the run folder.
  ::unlinkat(folder_.Get(), kServiceControlSocket, 0);
  RegistryKey key;
  ServiceConfig config;
  bool marked = false;
  if (OpenServiceKey(paths_, name_, key) == kErrorSuccess &&
      ReadServiceConfig(key, config, marked) == kErrorSuccess && marked) {
    RemoveLockedService(paths_, name_, folder_.Get());
  }
  ::_exit(0);
}

uint32_t Supervisor::Listen() {
  listen_.Reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listen_) return Win32FromErrno(errno);
  ::unlinkat(folder_.Get(), kServiceControlSocket, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = DescriptorPath(folder_.Get(), kServiceControlSocket);
  if (path.size() >= sizeof(address.sun_path)) return kErrorFilenameExceedsRange;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // The umask makes the socket root's alone; peer credentials are checked on every caller too.
  if (::bind(listen_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listen_.Get(), kListenBacklog) != 0) {
    return Win32FromErrno(errno);
  }
  return kErrorSuccess;
}

uint32_t Supervisor::SpawnService(bool first_start) {
  RegistryKey key;
  ServiceConfig config;
  bool marked = false;
  uint32_t error = OpenServiceKey(paths_, name_, key);
  if (!error) error = ReadServiceConfig(key, config, marked);
  if (error) return error;
  if (marked) return kErrorServiceMarkedForDelete;
  if (first_start && config.start_type == kServiceDisabled) return kErrorServiceDisabled;
  const auto command = SplitServiceCommandLine(config.binary_path);
  if (!command) return kErrorBadConfiguration;

  UniqueHandle binary(::open(command->front().c_str(), O_RDONLY | O_CLOEXEC));
  if (!binary) return ExecErrorToWin32(errno);
  if ((error = CheckRootProgram(binary.Get()))) return error;

  std::array<int, 2> pair{};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair.data()) != 0) {
    return Win32FromErrno(errno);
  }
  UniqueHandle ours(pair[0]);
  UniqueHandle theirs(pair[1]);
  std::vector<std::string> service_arguments{name_};
  service_arguments.insert(service_arguments.end(), arguments_.begin(), arguments_.end());
  if ((error = SendMessage(ours.Get(), EncodeStart(service_arguments)))) return error;

  std::array<int, 2> exec_pipe{};
  if (::pipe2(exec_pipe.data(), O_CLOEXEC) != 0) return Win32FromErrno(errno);
  UniqueHandle exec_read(exec_pipe[0]);
  UniqueHandle exec_write(exec_pipe[1]);

  // Prepared before the fork so that the child only calls the kernel.
  std::vector<std::string> environment{kServicePath, std::string(kServiceControlFdVariable) + "=" +
                                                         std::to_string(kServiceChannelFd)};
  if (!paths_.IsMachineRoot()) environment.push_back("KIVOVPN_ROOT=" + paths_.Root().string());
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> argument_strings = *command;
  std::vector<char*> argv;
  for (auto& entry : argument_strings) argv.push_back(entry.data());
  argv.push_back(nullptr);
  const pid_t supervisor = ::getpid();

  const pid_t child = ::fork();
  if (child < 0) return Win32FromErrno(errno);
  if (child == 0) {
    // The service goes with its supervisor: nobody else could control it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != supervisor) ::_exit(127);
    const int keep[] = {theirs.Get(), binary.Get(), exec_write.Get()};
    if (!KeepOnly(keep, kServiceChannelFd)) ::_exit(127);
    ::fcntl(kServiceChannelFd, F_SETFD, 0);
    ::fcntl(kServiceBinaryFd, F_SETFD, FD_CLOEXEC);
    ::fcntl(kServiceExecErrorFd, F_SETFD, FD_CLOEXEC);
    ResetSignals();
    ::umask(022);
    if (::chdir("/") != 0) ::_exit(127);
    ::syscall(SYS_execveat, kServiceBinaryFd, "", argv.data(), envp.data(), AT_EMPTY_PATH);
    const ExecError failure{errno};
    [[maybe_unused]] const ssize_t written =
        ::write(kServiceExecErrorFd, &failure, sizeof(failure));
    ::_exit(127);
  }
  theirs.Reset();
  exec_write.Reset();
  service_pid_ = child;
  service_.Reset(static_cast<int>(::syscall(SYS_pidfd_open, child, 0u)));
  ExecError failure;
  ssize_t got;
  do {
    got = ::read(exec_read.Get(), &failure, sizeof(failure));
  } while (got < 0 && errno == EINTR);
  if (got == sizeof(failure) || !service_) {
    ::waitpid(child, nullptr, 0);
    service_.Reset();
    return got == sizeof(failure) ? ExecErrorToWin32(failure.error_number) : kErrorGenFailure;
  }
  channel_ = std::move(ours);
  connected_ = false;
  reported_stopped_ = false;
  record_.status = ServiceStatus{};
  record_.status.current_state = kServiceStartPending;
  record_.status.process_id = static_cast<uint32_t>(child);
  WriteStatus();
  return kErrorSuccess;
}

Supervisor::Ending Supervisor::Supervise() {
  const uint64_t connect_deadline = clock_.NowMs() + kServiceConnectTimeoutMs;
  bool timed_out = false;
  bool killed = false;
  while (true) {
    std::array<pollfd, 3> fds{};
    fds[0] = {channel_.Get(), POLLIN, 0};
    fds[1] = {service_.Get(), POLLIN, 0};
    fds[2] = {pending_ ? -1 : listen_.Get(), POLLIN, 0};
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(kPollSliceMs));
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) {
      const auto message = ReceiveMessage(channel_.Get(), false);
      if (!message || message->empty()) {
        if (!message && errno == EAGAIN) continue;
        channel_.Reset();  // the program closed its end: it is ending
        if (pending_) AnswerPending(kErrorServiceNotActive);
      } else {
        HandleChannelMessage(*message);
      }
    }
    if (fds[1].revents != 0) break;
    if (fds[2].revents != 0) AcceptControl();
    const uint64_t now = clock_.NowMs();
    if (pending_ && now >= pending_deadline_) AnswerPending(kErrorServiceRequestTimeout);
    if (reported_stopped_ && !killed && now >= stopped_at_ + kServiceStoppedExitGraceMs) {
      // It said it stopped; a process that lingers on would keep the next start waiting.
      killed = true;
      ::syscall(SYS_pidfd_send_signal, service_.Get(), SIGKILL, nullptr, 0u);
    }
    if (!connected_ && !timed_out && now >= connect_deadline) {
      // A program that never connects is no service: it is ended, as it would be elsewhere.
      timed_out = true;
      ::syscall(SYS_pidfd_send_signal, service_.Get(), SIGKILL, nullptr, 0u);
    }
  }
  DrainChannel();
  ::waitpid(service_pid_, nullptr, 0);
  service_.Reset();
  channel_.Reset();
  if (pending_) AnswerPending(kErrorServiceNotActive);
  if (!connected_) {
    const uint32_t code = timed_out ? kErrorServiceRequestTimeout : kErrorProcessAborted;
    record_.status = ServiceStatus{};
    record_.status.win32_exit_code = code;
    WriteStatus();
    AnswerReady(code);
    return Ending::kNeverConnected;
  }
  if (!reported_stopped_) {
    record_.status = ServiceStatus{};
    record_.status.win32_exit_code = kErrorProcessAborted;
    WriteStatus();
    return Ending::kCrashed;
  }
  return Ending::kStopped;
}

void Supervisor::DrainChannel() {
  while (channel_) {
    const auto message = ReceiveMessage(channel_.Get(), false);
    if (!message || message->empty()) return;
    HandleChannelMessage(*message);
  }
}

void Supervisor::HandleChannelMessage(const std::vector<uint8_t>& message) {
  const auto kind = MessageKind(message);
  if (!kind) return;
  if (*kind == ChannelMessage::kConnected && DecodeWords(message, *kind, 0)) {
    connected_ = true;
    AnswerReady(kErrorSuccess);
  } else if (*kind == ChannelMessage::kStatus) {
    const auto words = DecodeWords(message, *kind, kStatusWords);
    if (!words || reported_stopped_) return;
    ServiceStatus status = StatusFromWords(*words);
    if (status.current_state < kServiceStopped || status.current_state > kServicePaused) return;
    // The manager knows the process; a stopped service has none.
    reported_stopped_ = status.current_state == kServiceStopped;
    if (reported_stopped_) stopped_at_ = clock_.NowMs();
    status.process_id = reported_stopped_ ? 0 : static_cast<uint32_t>(service_pid_);
    record_.status = status;
    WriteStatus();
  } else if (*kind == ChannelMessage::kReply) {
    const auto words = DecodeWords(message, *kind, 1);
    if (words && pending_) AnswerPending((*words)[0]);
  }
}

uint32_t Supervisor::DecideControl(uint32_t control) const {
  const bool user = control >= kServiceControlFirstUser && control <= kServiceControlLastUser;
  if (!user && (control < kServiceControlStop || control > kServiceControlShutdown)) {
    return kErrorInvalidParameter;
  }
  const ServiceStatus& status = record_.status;
  if (status.current_state == kServiceStopped || reported_stopped_) return kErrorServiceNotActive;
  if (!connected_ || !channel_) return kErrorServiceCannotAcceptCtrl;
  const bool pending =
      status.current_state == kServiceStartPending || status.current_state == kServiceStopPending;
  switch (control) {
    case kServiceControlStop:
      return !pending && (status.controls_accepted & kServiceAcceptStop)
                 ? kErrorSuccess
                 : kErrorServiceCannotAcceptCtrl;
    case kServiceControlShutdown:
      return !pending && (status.controls_accepted & kServiceAcceptShutdown)
                 ? kErrorSuccess
                 : kErrorServiceCannotAcceptCtrl;
    case kServiceControlPause:
    case kServiceControlContinue:
      return !pending && (status.controls_accepted & kServiceAcceptPauseContinue)
                 ? kErrorSuccess
                 : kErrorServiceCannotAcceptCtrl;
    default:
      // Interrogation and user controls reach the handler whatever it accepts.
      return kErrorSuccess;
  }
}

void Supervisor::AcceptControl() {
  UniqueHandle client(::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!client) return;
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (::getsockopt(client.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != 0) {
    Answer(client.Get(), kErrorAccessDenied);
    return;
  }
  pollfd wait{client.Get(), POLLIN, 0};
  if (::poll(&wait, 1, static_cast<int>(kRequestReadTimeoutMs)) != 1) return;
  const auto message = ReceiveMessage(client.Get(), false);
  if (!message) return;
  const auto words = DecodeWords(*message, ChannelMessage::kRequest, 1);
  if (!words) {
    Answer(client.Get(), kErrorInvalidParameter);
    return;
  }
  const uint32_t control = (*words)[0];
  const uint32_t decision = DecideControl(control);
  if (decision != kErrorSuccess) {
    Answer(client.Get(), decision);
    return;
  }
  const uint32_t words_out[] = {control, 0};
  if (SendMessage(channel_.Get(), EncodeWords(ChannelMessage::kControl, words_out)) !=
      kErrorSuccess) {
    Answer(client.Get(), kErrorServiceNotActive);
    return;
  }
  pending_ = std::move(client);
  pending_deadline_ = clock_.NowMs() + kServiceControlTimeoutMs;
}

void Supervisor::AnswerPending(uint32_t code) {
  Answer(pending_.Get(), code);
  pending_.Reset();
}

void Supervisor::Answer(int client, uint32_t code) {
  std::vector<uint32_t> words{code};
  const auto status = StatusWords(record_.status);
  words.insert(words.end(), status.begin(), status.end());
  SendMessage(client, EncodeWords(ChannelMessage::kAnswer, words));
}

void Supervisor::AnswerReady(uint32_t code) {
  if (!ready_) return;
  [[maybe_unused]] const ssize_t written = ::write(ready_.Get(), &code, sizeof(code));
  ready_.Reset();
}

void Supervisor::WriteStatus() { WriteStatusRecord(folder_.Get(), record_); }

bool Supervisor::RestartAfter(Ending ending, uint64_t& delay_ms) {
  if (ending == Ending::kNeverConnected) return false;
  RegistryKey key;
  ServiceConfig config;
  bool marked = false;
  if (OpenServiceKey(paths_, name_, key) != kErrorSuccess ||
      ReadServiceConfig(key, config, marked) != kErrorSuccess || marked) {
    return false;
  }
  const bool failed = ending == Ending::kCrashed || (config.failure_actions_on_non_crash_failures &&
                                                     record_.status.win32_exit_code != 0);
  const auto& actions = config.failure_actions.actions;
  if (!failed || actions.empty()) return false;
  const uint64_t now = clock_.NowMs();
  if (failures_ > 0 && config.failure_actions.reset_period_s != 0 &&
      now - last_failure_ms_ > uint64_t{config.failure_actions.reset_period_s} * 1000) {
    failures_ = 0;
  }
  ++failures_;
  last_failure_ms_ = now;
  const ServiceFailureAction& action = actions[std::min<size_t>(failures_, actions.size()) - 1];
  if (action.type != kScActionRestart) return false;
  delay_ms = action.delay_ms;
  return true;
}

void Supervisor::WaitWhileStopped(uint64_t delay_ms) {
  const uint64_t deadline = clock_.NowMs() + delay_ms;
  while (true) {
    const uint64_t left = MsUntil(clock_, deadline);
    if (left == 0) return;
    pollfd fd{listen_.Get(), POLLIN, 0};
    if (::poll(&fd, 1, 0) == 1) {
      AcceptControl();  // a stopped service answers kErrorServiceNotActive
      continue;
    }
    sleeper_.SleepMs(std::min(left, kPollSliceMs));
  }
}

}  // namespace

namespace {

// What the launching child needs, all made before it runs: it shares the caller's memory.
struct LaunchChild {
  std::array<int, 4> keep{};
  int program = -1;
  char** argv = nullptr;
  char** envp = nullptr;
};

// The launching child, in the caller's memory (see StartChildSharingMemory): the identity is
// changed with the raw calls, as the library's would signal the caller's threads to follow.
int RunLaunchChild(void* argument) {
  const LaunchChild& launch = *static_cast<const LaunchChild*>(argument);
  // A session of its own: no terminal or process group of the caller reaches it or the
  // supervisor it forks.
  ::setsid();
  if (!NullStandardStreams() || !KeepOnly(launch.keep, kSupervisorFolderFd)) ::_exit(1);
  ::fcntl(kSupervisorProgramFd, F_SETFD, FD_CLOEXEC);
  ResetSignals();
  // Whatever identity the caller wore, the service runs as root with root's group only.
  if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, 0, 0, 0) != 0 ||
      ::syscall(SYS_setresuid, 0, 0, 0) != 0) {
    ::_exit(1);
  }
  LeaveLoginSession();
  ::syscall(SYS_execveat, kSupervisorProgramFd, "", launch.argv, launch.envp, AT_EMPTY_PATH);
  ::_exit(1);
}

}  // namespace

uint32_t LaunchServiceSupervisor(const SystemPaths& paths, std::string_view name,
                                 const std::vector<std::string>& arguments, int run_folder,
                                 int lock_file, const std::string& service_program) {
  // The caller may be multithreaded: between the clone and the exec the child only calls the
  // kernel, so everything the exec needs is made here, the program checked like a service's.
  UniqueHandle program(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (!program) return Win32FromErrno(errno);
  if (CheckRootProgram(program.Get()) != kErrorSuccess) {
    // The supervisor outlives its caller as root, so it never runs from bytes a user could change
    // (a portable launcher's): the service's own program, which links the manager too, does.
    program = UniqueHandle(::open(service_program.c_str(), O_RDONLY | O_CLOEXEC));
    if (!program) return ExecErrorToWin32(errno);
    if (const uint32_t error = CheckRootProgram(program.Get())) return error;
  }
  std::vector<std::string> argument_strings{std::string(kSupervisorProgramName),
                                            std::string(kSupervisorModeSwitch), std::string(name)};
  argument_strings.insert(argument_strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& entry : argument_strings) argv.push_back(entry.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment{kServicePath};
  if (!paths.IsMachineRoot()) environment.push_back("KIVOVPN_ROOT=" + paths.Root().string());
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::array<int, 2> ready{};
  if (::pipe2(ready.data(), O_CLOEXEC) != 0) return Win32FromErrno(errno);
  UniqueHandle ready_read(ready[0]);
  UniqueHandle ready_write(ready[1]);
  LaunchChild launch;
  launch.keep = {run_folder, lock_file, ready_write.Get(), program.Get()};
  launch.argv = argv.data();
  launch.envp = envp.data();
  // Sharing the caller's memory instead of copying it: a fork of a large multithreaded service
  // copies its page tables, which costs more than the whole start of the supervisor.
  int clone_error = 0;
  const pid_t child = StartChildSharingMemory(&RunLaunchChild, &launch, clone_error);
  if (child < 0) return Win32FromErrno(clone_error);
  ready_write.Reset();
  // The program forks the supervisor and ends at once (see RunSupervisorModeIfSelected).
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  uint32_t code = 0;
  ssize_t got;
  do {
    got = ::read(ready_read.Get(), &code, sizeof(code));
  } while (got < 0 && errno == EINTR);
  return got == sizeof(code) ? code : kErrorProcessAborted;
}

namespace {

// The supervisor mode of whatever program links the manager: it is entered before main, so
// that no program has to know of it. Only root, with the switch right after the program name.
__attribute__((constructor)) void RunSupervisorModeIfSelected(int argc, char** argv, char**) {
  if (argc < 3 || std::string_view(argv[1]) != kSupervisorModeSwitch || ::getuid() != 0 ||
      ::geteuid() != 0) {
    return;
  }
  // Forked once more, from this fresh small process: the supervisor is no child of the program
  // that launched it, which reaps the parent here.
  const pid_t forked = ::fork();
  if (forked != 0) ::_exit(forked < 0 ? 1 : 0);
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> arguments(argv + 3, argv + argc);
  Supervisor supervisor(SystemPaths::FromEnvironment(), argv[2], std::move(arguments),
                        SystemClock(), SystemSleeper());
  supervisor.Run();
}

}  // namespace

}  // namespace kivovpn::platform
