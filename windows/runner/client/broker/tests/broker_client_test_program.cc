// The desktop client's broker client as a program of its own, installed as kivovpn_windows beside
// the real kivovpn-service in the tests. Its main thread runs the message loop that delivers the
// broker results; the parts:
//   call <mode> <lane> <method> <never|allowed> [launch]
//            one call through the queue and its worker; prints the answer, the thread it came on
//            and how often the service's pipe was opened (the answer's moment on the steady
//            clock too, at once, for a benchmark reading along); with "launch" elevated starts are
//            carried out, a broker it started is sent broker.shutdown at the end, and how a
//            runtime launcher it started ended is printed
//   status <mode>
//            the status question that never starts anything
//   time <mode> <calls>
//            median microseconds of a status call from the queue to the delivered answer, of the
//            same call without a worker, and of the raw round trip (endpoint record, connect,
//            request, reply, ACK1)
// <mode> is "installed" or "portable". Every elevated start is printed; unless asked, it is
// declined (1223).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "windows/runner/client/broker/broker_call_queue.h"
#include "windows/runner/client/broker/broker_connection.h"
#include "windows/runner/client/broker/portable_bootstrap.h"
#include "windows/runner/client/broker/system_broker_environment.h"
#include "windows/runner/client/broker/testing/counting_broker_environment.h"
#include "windows/runner/common/broker_pipe/broker_endpoint_registry.h"
#include "windows/runner/common/broker_pipe/broker_frames.h"
#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/elevated_launcher.h"
#include "windows/runner/platform/ipc/process.h"

namespace kivovpn::client::broker {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr uint64_t kAnswerMs = 60'000;
constexpr auto kAnswerTimeout = std::chrono::milliseconds(kAnswerMs);

// The main window's message loop, reduced to the broker-results message.
class MainThreadLoop final : public WindowMessageTarget {
 public:
  bool Post(uint32_t message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(message);
    posted_.notify_one();
    return true;
  }

  // Runs the posted messages on this thread until `done` holds; false when it never did.
  bool RunUntil(const std::function<bool()>& done, BrokerCallQueue& queue) {
    const auto give_up = SteadyClock::now() + kAnswerTimeout;
    while (!done()) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!posted_.wait_until(lock, give_up, [this] { return !messages_.empty(); })) return false;
      const uint32_t message = messages_.front();
      messages_.pop_front();
      lock.unlock();
      if (message == kBrokerResultsMessage) queue.DeliverBrokerResults();
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<uint32_t> messages_;
};

struct Answer {
  bool answered = false;
  std::string text;
  std::thread::id thread;
  SteadyClock::time_point at;
};

// Shares its answer: a queue that gives up on a call answers it later, when it is cancelled.
class PrintedReply final : public codec::MethodReply {
 public:
  explicit PrintedReply(std::shared_ptr<Answer> answer) : answer_(std::move(answer)) {}
  void Success(std::optional<codec::TypedValue> value) override {
    const std::optional<bool> flag = value ? value->AsBool() : std::nullopt;
    Finish(std::string("ok ") + (flag ? (*flag ? "true" : "false") : "value"));
  }
  void Error(std::string_view code, std::string_view,
             std::optional<codec::TypedValue> details) override {
    int64_t win32 = 0;
    if (details && details->AsMap() != nullptr) {
      if (const codec::TypedValue* error = codec::Find(*details->AsMap(), "win32_error")) {
        win32 = error->AsInt64().value_or(0);
      }
    }
    Finish("error " + std::string(code) + " win32=" + std::to_string(win32));
  }
  void NotImplemented() override { Finish("not_implemented"); }
  using codec::MethodReply::Error;
  using codec::MethodReply::Success;

 private:
  void Finish(std::string text) {
    answer_->text = std::move(text);
    answer_->thread = std::this_thread::get_id();
    answer_->at = SteadyClock::now();
    answer_->answered = true;
  }
  std::shared_ptr<Answer> answer_;
};

using testing::CountingEnvironment;

// The name of a program to start: a sealed copy, started by its descriptor path, goes by the name
// of its memory file.
std::string ProgramName(const std::filesystem::path& program) {
  constexpr std::string_view kMemoryFile = "/memfd:";
  std::error_code failed;
  const std::string target = std::filesystem::read_symlink(program, failed).string();
  if (failed || !target.starts_with(kMemoryFile)) return program.filename().string();
  const std::string name = target.substr(kMemoryFile.size());
  return name.substr(0, name.find(" (deleted)"));
}

// Prints every elevated start it is asked for; declines it (1223) or lets the machine's launcher
// carry it out. A runtime launcher it started stays its child, so that its exit code can be told
// (the client reads none of it; an installer's it does read).
class PrintingLauncher final : public platform::ElevatedLauncher {
 public:
  explicit PrintingLauncher(std::unique_ptr<platform::ElevatedLauncher> machine)
      : machine_(std::move(machine)) {}
  std::unique_ptr<platform::ProcessRef> Launch(const std::filesystem::path& program,
                                               std::span<const std::string> arguments,
                                               platform::WaitHandle abort,
                                               uint32_t& error) override {
    const std::string name = ProgramName(program);
    std::printf("elevated %s", name.c_str());
    for (const std::string& argument : arguments) std::printf(" %s", argument.c_str());
    std::printf("\n");
    std::fflush(stdout);
    if (!machine_) {
      error = platform::kErrorCancelled;
      return nullptr;
    }
    std::unique_ptr<platform::ProcessRef> child =
        machine_->Launch(program, arguments, abort, error);
    if (!child || name != kRuntimeLauncherFileName) return child;
    // The caller gets a reference of its own; the child's (which reads the exit code) stays here.
    // A launcher that has already ended is handed over as it is.
    uint32_t open_error = platform::kErrorSuccess;
    std::unique_ptr<platform::ProcessRef> shared =
        platform::ProcessRef::OpenIfIdentity(child->Identity(), open_error);
    if (!shared) return child;
    started_.push_back(std::move(child));
    return shared;
  }

  // Waits for each runtime launcher started and prints how it ended.
  void PrintExits() {
    for (const auto& child : started_) {
      if (!child->Wait(kAnswerMs)) {
        std::printf("launcher still runs\n");
        continue;
      }
      std::printf("launcher exit %u\n", child->ExitCode().value_or(0xFFFFFFFF));
    }
  }

 private:
  std::unique_ptr<platform::ElevatedLauncher> machine_;
  std::vector<std::unique_ptr<platform::ProcessRef>> started_;
};

// The client's machine in the mode named; elevated starts are declined unless `launch` is
// "launch".
struct ClientMachine {
  ClientMachine(std::string_view mode, std::string_view launch)
      : launcher(launch == "launch" ? platform::SystemElevatedLauncher() : nullptr),
        environment(
            platform::SystemPaths::FromEnvironment(), platform::SystemClock(),
            platform::SystemSleeper(), launcher, [detected = Detected(mode)] { return detected; },
            [] { return true; }) {}
  static InstallationModeResult Detected(std::string_view mode) {
    return {mode == "portable" ? InstallationMode::kPortable : InstallationMode::kInstalled, 0};
  }

  PrintingLauncher launcher;
  CountingEnvironment environment;
};

int Call(std::string_view mode, std::string_view lane, std::string method, BrokerStart start,
         std::string_view launch) {
  ClientMachine machine(mode, launch);
  CountingEnvironment& environment = machine.environment;
  BrokerConnection connection(environment);
  BrokerCallQueue queue(connection);
  MainThreadLoop loop;
  if (!queue.StartBrokerWorker(&loop)) return std::printf("no worker\n"), 2;
  const auto shared_answer = std::make_shared<Answer>();
  const Answer& answer = *shared_answer;
  queue.EnqueueBrokerCall(lane, codec::MethodCall{std::move(method), codec::TypedValue()},
                          std::make_unique<PrintedReply>(shared_answer), start);
  if (!loop.RunUntil([&] { return answer.answered; }, queue)) return std::printf("no answer\n"), 2;
  queue.CancelBrokerCalls();
  std::printf("reply %s thread=%s\n", answer.text.c_str(),
              answer.thread == std::this_thread::get_id() ? "main" : "other");
  std::printf("answered at %lld us\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                         answer.at.time_since_epoch())
                                         .count()));
  std::fflush(stdout);
  std::printf("service_pipe_opens=%d\n", environment.service_pipe_opens);
  if (const uint32_t broker_pid = connection.started_broker_pid(); broker_pid != 0) {
    std::printf("started broker %u\n", broker_pid);
    uint32_t error = platform::kErrorSuccess;
    const auto broker = platform::ProcessRef::Open(broker_pid, error);
    connection.BrokerShutdownAtExit();
    // It would also end with this client: whether it ends while the client still runs tells.
    if (broker && broker->Wait(kAnswerMs)) std::printf("broker ended before the client\n");
  }
  machine.launcher.PrintExits();
  return 0;
}

int Status(std::string_view mode) {
  ClientMachine machine(mode, "decline");
  CountingEnvironment& environment = machine.environment;
  BrokerConnection connection(environment);
  bool unavailable = false;
  const BrokerStatus status = connection.QuickBrokerStatus(unavailable);
  std::printf("status known=%d present=%d unavailable=%d may_be_running=%d\n", status.known,
              status.present, unavailable, connection.BrokerMayBeRunning());
  std::printf("service_pipe_opens=%d\n", environment.service_pipe_opens);
  return 0;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The same call straight over the pipe, as the service's own round-trip benchmark makes it.
bool RawRoundTrip(const platform::SystemPaths& paths, const std::vector<uint8_t>& request) {
  const broker_pipe::PipeTiming timing{platform::SystemClock()};
  uint32_t error = platform::kErrorSuccess;
  const auto record = broker_pipe::ReadBrokerEndpoint(paths, error);
  if (!record) return false;
  // The service frees its pipe a moment after the previous client's acknowledgement.
  std::unique_ptr<platform::PipeConnection> pipe;
  do {
    pipe = platform::PipeClient::Open(paths, broker_pipe::FormatBrokerPipeName(*record), 0,
                                      platform::SystemClock(), error);
  } while (!pipe && error == platform::kErrorPipeBusy);
  platform::SecretBytes reply;
  return pipe &&
         broker_pipe::WriteBrokerFrame(*pipe, {}, request, 0, timing) == platform::kErrorSuccess &&
         broker_pipe::ReadBrokerFrame(*pipe, {}, reply, 0, timing) == platform::kErrorSuccess &&
         broker_pipe::WriteBrokerAcknowledgement(*pipe, {}, 0, timing) == platform::kErrorSuccess;
}

int Time(std::string_view mode, int calls) {
  ClientMachine machine(mode, "decline");
  BrokerConnection connection(machine.environment);
  BrokerCallQueue queue(connection);
  MainThreadLoop loop;
  if (!queue.StartBrokerWorker(&loop)) return std::printf("no worker\n"), 2;
  std::vector<double> queued;
  for (int call = 0; call < calls; ++call) {
    const auto shared_answer = std::make_shared<Answer>();
    const Answer& answer = *shared_answer;
    const auto start = SteadyClock::now();
    queue.EnqueueBrokerCall("wireguard", codec::MethodCall{"isConnected", codec::TypedValue()},
                            std::make_unique<PrintedReply>(shared_answer), BrokerStart::kNever);
    if (!loop.RunUntil([&] { return answer.answered; }, queue) || answer.text != "ok false") {
      return std::printf("call %d: %s\n", call, answer.text.c_str()), 2;
    }
    queued.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
  }
  queue.CancelBrokerCalls();

  // Without a worker the same call runs on this thread: the connection's own share.
  BrokerCallQueue direct_queue(connection);
  std::vector<double> direct;
  for (int call = 0; call < calls; ++call) {
    const auto shared_answer = std::make_shared<Answer>();
    const Answer& answer = *shared_answer;
    const auto start = SteadyClock::now();
    direct_queue.EnqueueBrokerCall("wireguard",
                                   codec::MethodCall{"isConnected", codec::TypedValue()},
                                   std::make_unique<PrintedReply>(shared_answer),
                                   BrokerStart::kNever);
    if (answer.text != "ok false") return std::printf("direct call %d failed\n", call), 2;
    direct.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
  }

  const platform::SystemPaths paths = platform::SystemPaths::FromEnvironment();
  const std::vector<uint8_t> request =
      codec::MethodCallCodec().EncodeMethodCall("wireguard.isConnected", codec::TypedValue());
  std::vector<double> raw;
  for (int call = 0; call < calls; ++call) {
    const auto start = SteadyClock::now();
    if (!RawRoundTrip(paths, request)) return std::printf("raw call %d failed\n", call), 2;
    raw.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
  }
  std::printf(
      "%d status calls: queue to delivered answer median %.0f us, the same call on the "
      "calling thread %.0f us, raw round trip %.0f us; queue over raw %.0f us\n",
      calls, Median(queued), Median(direct), Median(raw), Median(queued) - Median(raw));
  return 0;
}

int Run(const std::vector<std::string_view>& arguments) {
  if ((arguments.size() == 5 || arguments.size() == 6) && arguments[0] == "call") {
    return Call(arguments[1], arguments[2], std::string(arguments[3]),
                arguments[4] == "allowed" ? BrokerStart::kAllowed : BrokerStart::kNever,
                arguments.size() == 6 ? arguments[5] : "decline");
  }
  if (arguments.size() == 2 && arguments[0] == "status") return Status(arguments[1]);
  if (arguments.size() == 3 && arguments[0] == "time") {
    const int calls = std::atoi(std::string(arguments[2]).c_str());
    return calls > 0 ? Time(arguments[1], calls) : 2;
  }
  return std::printf("unknown part\n"), 2;
}

}  // namespace
}  // namespace kivovpn::client::broker

int main(int argc, char** argv) {
  const int code =
      kivovpn::client::broker::Run(std::vector<std::string_view>(argv + 1, argv + argc));
  std::fflush(stdout);
  return code;
}
