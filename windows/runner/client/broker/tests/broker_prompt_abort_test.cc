// A quitting client and the elevation prompt: the call that waits on the prompt is answered
// cancelled, the prompt (a stand-in pkexec that never answers, started by the real launcher) is
// ended and the worker joined, and a call made after the teardown starts nothing.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "windows/runner/client/broker/broker_call_queue.h"
#include "windows/runner/client/broker/broker_connection.h"
#include "windows/runner/client/broker/tests/fake_broker_environment.h"
#include "windows/runner/client/broker/tests/recorded_reply.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/elevated_launcher.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/ipc/testing/unanswered_prompt.h"

namespace kivovpn::client::broker {
namespace {

// The main window of a client whose results never need delivering.
class QuietWindow final : public WindowMessageTarget {
 public:
  bool Post(uint32_t) override { return true; }
};

TEST(BrokerPromptAbort, QuittingEndsThePromptAndAnswersTheCallCancelled) {
  platform::TempRoot root;
  const platform::UnansweredPrompt prompt(root.path());
  const auto launcher =
      platform::SystemElevatedLauncher(prompt.program(), platform::ElevationRoute::kAlwaysPrompt);

  // No service yet: a call that may start one asks for the elevated installation.
  FakeBrokerEnvironment machine;
  machine.service = {.known = true, .process_id = 0, .running = false};
  machine.prompt = [&](platform::WaitHandle shutdown) {
    uint32_t error = platform::kErrorSuccess;
    const std::string arguments[] = {"--kivovpn-install-service"};
    launcher->Launch("/bin/true", arguments, shutdown, error);
    return error;
  };
  BrokerConnection connection(machine);
  BrokerCallQueue queue(connection);
  QuietWindow window;
  ASSERT_TRUE(queue.StartBrokerWorker(&window));
  RecordedReply connect;
  queue.EnqueueBrokerCall("openvpn", codec::MethodCall{"connect", codec::TypedValue()},
                          std::make_unique<ForwardedReply>(connect), BrokerStart::kAllowed);
  const std::optional<uint32_t> prompt_pid = prompt.AwaitShown();
  // Quits also when the prompt never came, so that a failing test still ends.
  queue.CancelBrokerCalls();
  ASSERT_TRUE(prompt_pid.has_value());

  EXPECT_EQ(connect.answers, 1);
  EXPECT_EQ(connect.code, "operation_cancelled");
  uint32_t error = 0;
  EXPECT_EQ(platform::ProcessRef::Open(*prompt_pid, error), nullptr);  // ended and reaped
  EXPECT_EQ(machine.installer.count, 0);

  // A call after the teardown is refused before anything is asked of the machine.
  prompt.Forget();
  const int queries = machine.service_queries;
  RecordedReply late;
  queue.EnqueueBrokerCall("openvpn", codec::MethodCall{"connect", codec::TypedValue()},
                          std::make_unique<ForwardedReply>(late), BrokerStart::kAllowed);
  EXPECT_EQ(late.answers, 1);
  EXPECT_EQ(late.code, "operation_cancelled");
  EXPECT_EQ(machine.service_queries, queries);
  EXPECT_FALSE(prompt.shown());
}

}  // namespace
}  // namespace kivovpn::client::broker
