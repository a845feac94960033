// What both VPN channel tests stand on: a test user's real secure store in a private machine
// root, a real broker connection over a scripted machine (the installed service running, stopped
// or unreadable), a scripted tunnel service, the real call queue without a worker, so a forwarded
// call is carried out at once by a transactor that records it, and the module's end of a real
// messenger to call through.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/client/broker/broker_call_queue.h"
#include "windows/runner/client/broker/broker_connection.h"
#include "windows/runner/client/broker/tests/fake_broker_environment.h"
#include "windows/runner/client/vpn/vpn_channel_environment.h"
#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/common/secure_store/secure_store.h"
#include "windows/runner/engine/public/messenger_pair.h"
#include "windows/runner/engine/public/method_channel.h"
#include "windows/runner/platform/core/fakes/clock_fake.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/security/caller_token.h"
#include "windows/runner/platform/services/service_status.h"

namespace kivovpn::client::vpn::testing {

// What the broker answers every forwarded call with, so a forwarded answer shows as such.
inline constexpr std::string_view kBrokerAnswer = "from the broker";

struct ForwardedCall {
  std::string method;
  codec::TypedValue arguments;
  broker::BrokerStart start;
};

class RecordingTransactor final : public broker::BrokerTransactor {
 public:
  broker::BrokerOutcome BrokerTransact(const codec::MethodCall& call, broker::BrokerStart start,
                                       broker::BrokerTarget, platform::WaitHandle) override {
    calls.push_back({call.method, call.arguments, start});
    broker::BrokerOutcome outcome;
    outcome.succeeded = true;
    outcome.reply.assign(codec::MethodCallCodec().EncodeSuccessEnvelope(
        codec::TypedValue(std::string(kBrokerAnswer))));
    return outcome;
  }
  std::vector<ForwardedCall> calls;
};

class RecordingDiagnostics final : public native_diagnostics::NativeDiagnosticsWriter {
 public:
  void WriteBrokerStage(std::string_view) override {}
  void WriteLastOperation(std::string_view, std::string_view) override {}
  void WriteLastError(std::string_view, std::string_view) override {}
  void AppendNativeLogLine(std::string_view area, std::string_view event,
                           std::string_view code) override {
    lines.push_back(std::string(area) + " " + std::string(event) + " " + std::string(code));
  }
  std::vector<std::string> lines;
};

// The machine as the routing sees it.
enum class Machine {
  kStatusUnknown,          // the installed service cannot be queried
  kBrokerRunning,          // the installed service runs
  kNoBrokerTunnelStopped,  // service stopped, tunnel service absent
  kNoBrokerTunnelRunning,  // service stopped, tunnel service running
};

inline constexpr Machine kMachines[] = {Machine::kStatusUnknown, Machine::kBrokerRunning,
                                        Machine::kNoBrokerTunnelStopped,
                                        Machine::kNoBrokerTunnelRunning};

inline const char* MachineName(Machine machine) {
  switch (machine) {
    case Machine::kStatusUnknown:
      return "status unknown";
    case Machine::kBrokerRunning:
      return "broker running";
    case Machine::kNoBrokerTunnelStopped:
      return "no broker, tunnel service stopped";
    case Machine::kNoBrokerTunnelRunning:
      return "no broker, tunnel service running";
  }
  return "";
}

// How a call came back: the broker's answer, a local value, an error or not implemented.
struct Answer {
  engine::MethodResponse response;
  std::optional<ForwardedCall> forwarded;

  bool IsError(std::string_view code) const {
    return response.kind == engine::MethodResponse::Kind::kError && response.error.code == code;
  }
};

using broker::BrokerStart;
using codec::TypedValue;
using codec::TypedValueMap;
using engine::MethodResponse;

// What a call must come back as.
struct Expected {
  enum class Kind { kForwarded, kLocal, kLocalRequest, kError, kNotImplemented } kind;
  BrokerStart start = BrokerStart::kNever;
  TypedValue value;
  std::string_view code;
};

inline Expected Forwarded(BrokerStart start) { return {Expected::Kind::kForwarded, start, {}, {}}; }
inline Expected Local(TypedValue value) {
  return {Expected::Kind::kLocal, {}, std::move(value), {}};
}
inline Expected Failed(std::string_view code) { return {Expected::Kind::kError, {}, {}, code}; }

inline const Expected kNever = Forwarded(BrokerStart::kNever);
inline const Expected kAllowed = Forwarded(BrokerStart::kAllowed);
inline const Expected kStatusError = Failed("runtime_status_unavailable");

inline TypedValue InactiveMap() {
  return TypedValueMap{{"active", false}, {"killSwitch", false}, {"phase", "inactive"}};
}

inline const Expected kNotImplemented{Expected::Kind::kNotImplemented, {}, {}, {}};
inline const Expected kLocalRequest{Expected::Kind::kLocalRequest, {}, {}, {}};

// The broker saw the lane's operation with the arguments sent, or nothing reached it.
inline void ExpectAnswer(std::string_view lane, std::string_view method, const TypedValue& sent,
                         const Answer& answer, const Expected& expected) {
  const MethodResponse& response = answer.response;
  switch (expected.kind) {
    case Expected::Kind::kForwarded:
      ASSERT_TRUE(answer.forwarded.has_value());
      EXPECT_EQ(answer.forwarded->method, std::string(lane) + "." + std::string(method));
      EXPECT_EQ(answer.forwarded->arguments, sent);
      EXPECT_EQ(answer.forwarded->start, expected.start);
      EXPECT_EQ(response.value, TypedValue(kBrokerAnswer));
      return;
    case Expected::Kind::kLocal:
      EXPECT_FALSE(answer.forwarded.has_value());
      EXPECT_EQ(response.kind, MethodResponse::Kind::kSuccess);
      EXPECT_EQ(response.value, expected.value);
      return;
    case Expected::Kind::kLocalRequest: {
      EXPECT_FALSE(answer.forwarded.has_value());
      const std::string* pem = response.value.AsString();
      ASSERT_NE(pem, nullptr);
      EXPECT_TRUE(pem->starts_with("-----BEGIN CERTIFICATE REQUEST-----")) << *pem;
      return;
    }
    case Expected::Kind::kError:
      EXPECT_FALSE(answer.forwarded.has_value());
      ASSERT_EQ(response.kind, MethodResponse::Kind::kError);
      EXPECT_EQ(response.error.code, expected.code);
      if (expected.code == "runtime_status_unavailable") {
        EXPECT_EQ(response.error.message, "Windows could not read the VPN runtime status.");
        const TypedValueMap* details =
            response.error.details ? response.error.details->AsMap() : nullptr;
        ASSERT_NE(details, nullptr);
        EXPECT_NE(codec::Find(*details, "win32_error"), nullptr);
      }
      return;
    case Expected::Kind::kNotImplemented:
      EXPECT_FALSE(answer.forwarded.has_value());
      EXPECT_EQ(response.kind, MethodResponse::Kind::kNotImplemented);
      return;
  }
}

// One method with its arguments, and what it must come back as on each machine, in the order of
// kMachines: status unknown, broker running, no broker with the tunnel service stopped, no broker
// with it running.
struct Row {
  std::string_view method;
  TypedValue arguments;
  std::array<Expected, 4> expected;
};

class VpnChannelFixture : public ::testing::Test {
 protected:
  static constexpr uint32_t kTestUid = 4251;
  static constexpr uint32_t kQueryError = 1722;

  void SetUp() override { ASSERT_TRUE(root_.MakeUserHome(kTestUid)); }

  void Set(Machine machine) {
    broker_env_.service = {.known = true, .process_id = 0, .running = false};
    broker_env_.service_query_error = kQueryError;
    tunnel_ = {platform::kServiceStopped, true};
    switch (machine) {
      case Machine::kStatusUnknown:
        broker_env_.service = {};
        break;
      case Machine::kBrokerRunning:
        broker_env_.service = {.known = true, .process_id = 4100, .running = true};
        break;
      case Machine::kNoBrokerTunnelStopped:
        break;
      case Machine::kNoBrokerTunnelRunning:
        tunnel_ = {platform::kServiceRunning, true};
        break;
    }
  }

  // One call from the module's end; fails the test when it was not answered at once.
  Answer Call(engine::MethodChannel& caller, std::string_view method,
              std::optional<codec::TypedValue> arguments = std::nullopt) {
    const size_t before = transactor_.calls.size();
    Answer answer;
    bool answered = false;
    caller.InvokeMethod(method, std::move(arguments), [&](engine::MethodResponse response) {
      answer.response = std::move(response);
      answered = true;
    });
    EXPECT_TRUE(answered) << method;
    if (transactor_.calls.size() > before) answer.forwarded = transactor_.calls.back();
    EXPECT_LE(transactor_.calls.size(), before + 1) << method;
    return answer;
  }

  // Every row on every machine; `before_each` resets what a call may have left in the store.
  void RunRows(engine::MethodChannel& caller, std::string_view lane, const std::vector<Row>& rows,
               const std::function<void()>& before_each) {
    for (const Row& row : rows) {
      for (size_t i = 0; i < std::size(kMachines); ++i) {
        SCOPED_TRACE(std::string(row.method) + ", " + MachineName(kMachines[i]));
        Set(kMachines[i]);
        before_each();
        ExpectAnswer(lane, row.method, row.arguments, Call(caller, row.method, row.arguments),
                     row.expected[i]);
      }
    }
  }

  VpnChannelEnvironment Environment() { return {queue_, runtime_, diagnostics_, store_}; }

  platform::TempRoot root_;
  platform::FakeClock clock_;
  platform::FakeSleeper sleeper_{clock_};
  const platform::CallerTokenScope caller_{platform::CallerToken::FromUid(kTestUid)};
  secure_store::SecureStore store_{root_.paths(), clock_, sleeper_};

  broker::FakeBrokerEnvironment broker_env_;
  broker::BrokerConnection connection_{broker_env_};
  platform::ServiceRunState tunnel_{platform::kServiceStopped, true};
  VpnRuntimeProbe runtime_{connection_, [this] { return tunnel_; }};
  RecordingTransactor transactor_;
  broker::BrokerCallQueue queue_{transactor_};
  RecordingDiagnostics diagnostics_;
  engine::MessengerPair messenger_;
};

}  // namespace kivovpn::client::vpn::testing
