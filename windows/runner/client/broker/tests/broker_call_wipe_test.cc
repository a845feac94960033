// Key material in a call's arguments (an OpenVPN key, say) leaves no copy in freed memory: not when
// a queued call is dropped at closing, and not when a call is carried out (arguments, encoded
// request and the bytes written to the pipe).
#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "windows/runner/client/broker/broker_call_queue.h"
#include "windows/runner/client/broker/broker_connection.h"
#include "windows/runner/client/broker/tests/fake_broker_environment.h"
#include "windows/runner/client/broker/tests/recorded_reply.h"
#include "windows/runner/platform/core/testing/freed_memory_probe.h"
#include "windows/runner/platform/core/wait_handle.h"

namespace kivovpn::client::broker {
namespace {

constexpr std::string_view kKey = "tls-crypt-v2-key:Qz8!sEcR-a-client-key-that-must-not-stay";

std::span<const uint8_t> Pattern() {
  return {reinterpret_cast<const uint8_t*>(kKey.data()), kKey.size()};
}

codec::MethodCall KeyedCall() {
  codec::TypedValueMap arguments;
  arguments.emplace("profile", std::string(kKey));
  return codec::MethodCall{"importAndConnect", codec::TypedValue(std::move(arguments))};
}

// Holds its call until the queue's shutdown aborts it.
class AbortedTransactor final : public BrokerTransactor {
 public:
  BrokerOutcome BrokerTransact(const codec::MethodCall&, BrokerStart, BrokerTarget,
                               platform::WaitHandle shutdown) override {
    const platform::WaitHandle handles[] = {shutdown};
    platform::WaitForAny(handles, platform::kInfinite);
    return BrokerOutcome{
        false, BrokerFailureStage::kResponse, platform::kErrorOperationAborted, {}};
  }
};

class QuietWindow final : public WindowMessageTarget {
 public:
  bool Post(uint32_t) override { return true; }
};

TEST(BrokerCallWipe, QueuedCallsDroppedAtClosingLeaveNoCopyOfTheirArguments) {
  const platform::FreedMemoryProbe probe(Pattern());
  {
    AbortedTransactor transactor;
    QuietWindow window;
    RecordedReply first, second, third;
    BrokerCallQueue queue(transactor);
    ASSERT_TRUE(queue.StartBrokerWorker(&window));
    for (RecordedReply* reply : {&first, &second, &third}) {
      queue.EnqueueBrokerCall("openvpn", KeyedCall(), std::make_unique<ForwardedReply>(*reply),
                              BrokerStart::kAllowed);
    }
    queue.CancelBrokerCalls();
    EXPECT_EQ(third.code, "operation_cancelled");
  }
  EXPECT_EQ(probe.blocks_with_pattern(), 0u);
}

TEST(BrokerCallWipe, ACallCarriedOutLeavesNoCopyOfItsArgumentsOrItsRequest) {
  const platform::FreedMemoryProbe probe(Pattern());
  {
    FakeBrokerEnvironment machine;
    BrokerConnection connection(machine);
    BrokerCallQueue queue(connection);  // no worker: carried out before Enqueue returns
    RecordedReply reply;
    queue.EnqueueBrokerCall("openvpn", KeyedCall(), std::make_unique<ForwardedReply>(reply),
                            BrokerStart::kAllowed);
    EXPECT_TRUE(reply.succeeded);
    EXPECT_GT(machine.traffic.written.size(), kKey.size());
  }
  EXPECT_EQ(probe.blocks_with_pattern(), 0u);
}

}  // namespace
}  // namespace kivovpn::client::broker
