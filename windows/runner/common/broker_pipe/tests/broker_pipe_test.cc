/*
 * Runs a broker pipe server and its clients in one process and checks the path from the published
 * endpoint record to an acknowledged reply. CallBroker reads the record under a temporary root,
 * opens the pipe it names and exchanges one call, while EchoServer answers on its own thread with
 * the method name. The root directory is all that a client needs to find the server. Start has to
 * succeed before a call is made, and Stop then ends the thread before it closes the pipe. The
 * other tests use BrokerPipe without a serving thread, to check what Close leaves in place and
 * which opens are refused.
 */
#include "windows/runner/common/broker_pipe/broker_pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/common/broker_pipe/broker_endpoint_registry.h"
#include "windows/runner/common/broker_pipe/broker_frames.h"
#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/manual_reset_event.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::broker_pipe {
namespace {

using codec::MethodCallCodec;
using codec::TypedValue;
using platform::kErrorSuccess;

// One request as the desktop client makes it: find the endpoint, open, send, read, acknowledge.
std::string CallBroker(const platform::SystemPaths& paths, const std::string& method) {
  const platform::Clock& clock = platform::SystemClock();
  const PipeTiming timing{clock};
  uint32_t error = 0;
  const auto record = ReadBrokerEndpoint(paths, error);
  // Each failure returns a text that matches no method name, so the single comparison in the test
  // also shows which step failed.
  if (!record) return "no endpoint: " + std::to_string(error);
  // One absolute deadline covers the open with its retries, the write, the read and the
  // acknowledgement: time spent in one step is gone for the next.
  const uint64_t deadline = clock.NowMs() + 10'000;
  // The single pipe instance stays busy until the server has read the previous client's
  // acknowledgement and disconnected it; a client waits for it as for any busy pipe.
  std::unique_ptr<platform::PipeConnection> pipe;
  for (;;) {
    pipe = platform::PipeClient::Open(paths, FormatBrokerPipeName(*record), deadline, clock, error);
    // Only a busy pipe is tried again. Any other error ends the loop at once, and `error` still
    // holds the code of the last attempt for the message below.
    if (pipe || error != platform::kErrorPipeBusy || clock.NowMs() >= deadline) break;
    platform::SystemSleeper().SleepMs(1);
  }
  if (!pipe) return "open failed: " + std::to_string(error);

  const MethodCallCodec codec;
  if (WriteBrokerFrame(*pipe, {}, codec.EncodeMethodCall(method, std::nullopt), deadline, timing) !=
      kErrorSuccess) {
    return "write failed";
  }
  kivovpn::platform::SecretBytes reply;
  if (ReadBrokerFrame(*pipe, {}, reply, deadline, timing) != kErrorSuccess) return "read failed";
  // Sent before the reply is decoded, so the server counts the reply even if its envelope turns
  // out not to be a success.
  if (WriteBrokerAcknowledgement(*pipe, {}, deadline, timing) != kErrorSuccess) return "ack failed";
  const auto envelope = codec.DecodeEnvelope(reply);
  if (envelope.kind != codec::EnvelopeKind::kSuccess) return "not a success";
  const std::string* text = envelope.result.AsString();
  return text != nullptr ? *text : "no text";
}

// A server that answers every call with its method name until it is stopped, counting the
// acknowledged replies.
class EchoServer {
 public:
  explicit EchoServer(const platform::SystemPaths& paths)
      : pipe_(paths, platform::SystemClock()), stop_(platform::ManualResetEvent::Create()) {}

  bool Start() {
    // The pipe and its record exist before the thread starts, so clients may call as soon as this
    // returns true. On false there is no thread, and Stop must not be called, as it would join
    // nothing.
    if (!CreateBrokerPipe(pipe_, kBrokerPipeBufferSize, platform::PipeSecurity::AnyLocalUser())) {
      return false;
    }
    thread_ = std::thread([this] { Serve(); });
    return true;
  }
  uint32_t Stop() {
    // The order matters: the event ends the thread's waits, the join lets it finish, and only then
    // may Close run, because Serve holds a reference to the server inside pipe_.
    stop_->Set();
    thread_.join();
    pipe_.Close();
    return connect_result_;
  }
  BrokerPipe& pipe() { return pipe_; }
  bool WaitAcknowledged(int count) {
    // Sleeps at most 10,000 times for one millisecond. The final test is for equality, so a count
    // of 4 when 3 is expected ends the loop at once and still fails.
    for (int i = 0; i < 10'000 && acknowledged_ < count; ++i) platform::SystemSleeper().SleepMs(1);
    return acknowledged_ == count;
  }

 private:
  void Serve() {
    const PipeTiming timing{platform::SystemClock()};
    const MethodCallCodec codec;
    platform::PipeServer& server = *pipe_.server();
    for (;;) {
      connect_result_ = ConnectPipeClient(server, stop_->Handle(), {});
      // An aborted wait is the normal way out; the code stays in connect_result_ for Stop to
      // return.
      if (connect_result_ != kErrorSuccess) return;
      kivovpn::platform::SecretBytes request;
      if (ReadBrokerFrame(server, stop_->Handle(), request, 0, timing) == kErrorSuccess) {
        const auto call = codec.DecodeMethodCall(request);
        // A request that does not decode is answered with "?" so that the client gets a reply and
        // the mismatch shows in the test.
        const auto reply = codec.EncodeSuccessEnvelope(TypedValue(call ? call->method : "?"));
        if (WriteBrokerFrame(server, stop_->Handle(), reply, 0, timing) == kErrorSuccess &&
            ReadBrokerAcknowledgement(server, stop_->Handle(), timing)) {
          ++acknowledged_;
        }
      }
      // Reached after a failed exchange too, since the single instance has to be released before
      // another client can connect.
      server.Disconnect();
    }
  }

  BrokerPipe pipe_;
  std::unique_ptr<platform::ManualResetEvent> stop_;
  std::thread thread_;
  // Atomic because the serving thread increments it while the test thread polls it.
  std::atomic<int> acknowledged_ = 0;
  // A plain integer is enough: the test thread reads it only after the join in Stop.
  uint32_t connect_result_ = kErrorSuccess;
};

TEST(BrokerPipe, ClientsFindThePublishedEndpointAndExchangeAcknowledgedFrames) {
  platform::TempRoot root;
  EchoServer server(root.paths());
  ASSERT_TRUE(server.Start()) << platform::GetLastError();

  uint32_t error = 0;
  const auto published = ReadBrokerEndpoint(root.paths(), error);
  ASSERT_TRUE(published);
  // The server runs on a thread of the test, so the record carries the test's own process id.
  EXPECT_EQ(published->process_id, platform::CurrentProcessId());
  EXPECT_EQ(published->Serialize(), server.pipe().record().Serialize());

  for (const std::string method : {"wireguard.isConnected", "openvpn.isConnected", "broker.shutdown"}) {
    EXPECT_EQ(CallBroker(root.paths(), method), method);
  }
  // The client leaves right after its acknowledgement: let the server read the last one.
  EXPECT_TRUE(server.WaitAcknowledged(3));
  // The stop event ends the server's wait for the next client, its only abort handle.
  EXPECT_EQ(server.Stop(), platform::kErrorOperationAborted);

  // Closing withdrew the record: clients find no endpoint any more.
  EXPECT_FALSE(ReadBrokerEndpoint(root.paths(), error));
  EXPECT_EQ(error, platform::kErrorFileNotFound);
}

TEST(BrokerPipe, CloseLeavesTheRecordOfAServerThatStartedSince) {
  platform::TempRoot root;
  BrokerPipe pipe(root.paths(), platform::SystemClock());
  ASSERT_TRUE(CreateBrokerPipe(pipe, kBrokerPipeBufferSize, platform::PipeSecurity::AnyLocalUser()));

  BrokerEndpointRecord newer = pipe.record();
  // Inverting one byte guarantees a record that differs from the pipe's own: 0x5a becomes 0xa5,
  // for example.
  newer.random[0] ^= 0xff;
  uint32_t error = 0;
  ASSERT_TRUE(PublishBrokerEndpoint(root.paths(), newer, error));

  // Set to a known value first, so that an overwrite during Close would show.
  platform::SetLastError(platform::kErrorTimeout);
  pipe.Close();
  EXPECT_EQ(platform::GetLastError(), platform::kErrorTimeout);  // Close keeps the last error
  const auto left = ReadBrokerEndpoint(root.paths(), error);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->Serialize(), newer.Serialize());
}

TEST(BrokerPipe, RefusesABadBufferSizeAndASecondOpen) {
  platform::TempRoot root;
  BrokerPipe pipe(root.paths(), platform::SystemClock());
  const auto security = platform::PipeSecurity::AnyLocalUser();
  // The two sizes just outside the accepted range; the open below takes 1, the smallest valid one.
  for (size_t size : {size_t{0}, kBrokerPipeBufferSize + 1}) {
    EXPECT_FALSE(CreateBrokerPipe(pipe, size, security));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidParameter);
  }
  ASSERT_TRUE(CreateBrokerPipe(pipe, 1, security));
  // This size is valid by itself, so the refusal comes from the pipe being open already.
  EXPECT_FALSE(CreateBrokerPipe(pipe, kBrokerPipeBufferSize, security));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidParameter);
  EXPECT_TRUE(pipe.IsOpen());
}

}  // namespace
}  // namespace kivovpn::broker_pipe
