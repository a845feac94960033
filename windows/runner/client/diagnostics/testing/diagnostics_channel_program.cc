// The diagnostics channel in a program of its own, installed as kivovpn_windows beside the real
// kivovpn-service in the tests: it plays the application module on the messenger's app() end,
// asks collectSnapshot once, delivers the broker's results on its main thread and prints
//   reply ok presence=<word> collection_pending=<0|1>   or   reply error <code>
//   service_pipe_opens=<n>
// and "elevated ..." for every elevated start it is asked for (each declined).
// Usage: diagnostics_channel_program <installed|portable>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "windows/runner/client/broker/broker_call_queue.h"
#include "windows/runner/client/broker/broker_connection.h"
#include "windows/runner/client/broker/system_broker_environment.h"
#include "windows/runner/client/broker/testing/counting_broker_environment.h"
#include "windows/runner/client/diagnostics/diagnostics_channel.h"
#include "windows/runner/engine/public/messenger_pair.h"
#include "windows/runner/engine/public/method_channel.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/elevated_launcher.h"

namespace kivovpn::client::diagnostics {
namespace {

// Bounds each wait for a post, not the whole run: a post that brings no answer starts another 30
// seconds.
constexpr auto kAnswerTimeout = std::chrono::seconds(30);

// The main window reduced to one flag: the broker worker has results.
class ResultsPosted final : public WindowMessageTarget {
 public:
  // Called by the broker worker while the main thread may be in Take. Setting the flag under the
  // mutex keeps a post from slipping between Take's check and its sleep. Several posts before one
  // Take collapse into a single flag, and a different message wakes the waiter without ending its
  // wait.
  bool Post(uint32_t message) override {
    const std::lock_guard lock(mutex_);
    if (message == kBrokerResultsMessage) posted_ = true;
    wake_.notify_one();
    return true;
  }
  // Waits for a post and takes it; false when none came in time.
  bool Take() {
    // The predicate lets a post made before this call count at once and sends a spurious wakeup
    // back to sleep.
    std::unique_lock lock(mutex_);
    if (!wake_.wait_for(lock, kAnswerTimeout, [this] { return posted_; })) return false;
    posted_ = false;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool posted_ = false;
};

class DecliningLauncher final : public platform::ElevatedLauncher {
 public:
  // Ends as a declined elevation prompt does: no process and the cancelled error. The printed line
  // starts with "elevated", which is how a test sees that elevation was asked for.
  std::unique_ptr<platform::ProcessRef> Launch(const std::filesystem::path& program,
                                               std::span<const std::string> arguments,
                                               platform::WaitHandle, uint32_t& error) override {
    std::printf("elevated %s", program.filename().c_str());
    for (const std::string& argument : arguments) std::printf(" %s", argument.c_str());
    std::printf("\n");
    error = platform::kErrorCancelled;
    return nullptr;
  }
};

using broker::testing::CountingEnvironment;

// Reduces a response to the words after "reply". Whatever is not an error is read as a snapshot,
// and one without a "runtime" map gives "unreadable" instead of a crash.
std::string Describe(const engine::MethodResponse& response) {
  if (response.kind == engine::MethodResponse::Kind::kError) {
    return "error " + response.error.code;
  }
  const codec::TypedValueMap* map = response.value.AsMap();
  const codec::TypedValue* runtime = map ? codec::Find(*map, "runtime") : nullptr;
  if (runtime == nullptr || runtime->AsMap() == nullptr) return "unreadable";
  const codec::TypedValue* presence = codec::Find(*runtime->AsMap(), "presence");
  const codec::TypedValue* pending = codec::Find(*runtime->AsMap(), "collection_pending");
  // A missing or non-boolean collection_pending prints 0, the same as false. The client's own
  // answer leaves the key out of "runtime", so it prints "ok presence=absent
  // collection_pending=0".
  return std::string("ok presence=") +
         (presence && presence->AsString() ? *presence->AsString() : "none") +
         " collection_pending=" + (pending && pending->AsBool().value_or(false) ? "1" : "0");
}

// Returns 2 when the program itself could not do its work and 0 once a reply was printed, even an
// error reply. The locals are declared in the order they depend on each other, so the queue is
// destroyed before the connection and the connection before its environment.
int Run(std::string_view mode) {
  // Any mode other than "portable" counts as installed; the word is not checked.
  const broker::InstallationModeResult detected{
      mode == "portable" ? InstallationMode::kPortable : InstallationMode::kInstalled, 0};
  const platform::SystemPaths paths = platform::SystemPaths::FromEnvironment();
  DecliningLauncher launcher;
  CountingEnvironment environment(
      paths, platform::SystemClock(), platform::SystemSleeper(), launcher,
      [detected] { return detected; }, [] { return true; });
  broker::BrokerConnection connection(environment);
  broker::BrokerCallQueue queue(connection);
  ResultsPosted window;
  // The worker must run before the call is made, because a queue without one carries the call out
  // inside InvokeMethod, on this thread.
  if (!queue.StartBrokerWorker(&window)) return std::printf("no worker\n"), 2;
  const auto broker_status = [&connection](bool& unavailable) {
    return connection.QuickBrokerStatus(unavailable);
  };
  LocalDiagnostics local(LocalDiagnosticsSources{paths, [detected] { return detected; },
                                                 broker_status, platform::TryGetModulePath});

  engine::MessengerPair messengers;
  // Registered before the call below, since a channel without a handler answers "not implemented".
  RegisterDiagnosticsChannel(messengers.host(), local, queue, broker_status);
  engine::MethodChannel application(std::string(kDiagnosticsChannelName), messengers.app());
  // Written on this thread alone, either inside InvokeMethod or inside DeliverBrokerResults, so it
  // needs no lock. It outlives both because the callback holds a reference to it.
  std::optional<engine::MethodResponse> answer;
  application.InvokeMethod(kCollectSnapshotMethod, std::nullopt,
                           [&answer](engine::MethodResponse response) { answer = response; });
  // A snapshot answered locally is already here and skips the loop. Otherwise each post leads to
  // one delivery, and a delivery without the answer waits again.
  while (!answer) {
    if (!window.Take()) return std::printf("no answer\n"), 2;
    queue.DeliverBrokerResults();
  }
  queue.CancelBrokerCalls();
  local.Shutdown();
  std::printf("reply %s\n", Describe(*answer).c_str());
  // Read after the cancel, so it includes pipes opened at any point up to there.
  std::printf("service_pipe_opens=%d\n", environment.service_pipe_opens);
  return 0;
}

}  // namespace
}  // namespace kivovpn::client::diagnostics

int main(int argc, char** argv) {
  if (argc != 2) return std::printf("usage: diagnostics_channel_program <mode>\n"), 2;
  const int code = kivovpn::client::diagnostics::Run(argv[1]);
  std::fflush(stdout);
  return code;
}
