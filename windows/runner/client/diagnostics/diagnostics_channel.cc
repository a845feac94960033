/*
 * Answers the application's two diagnostics calls from a single message handler. The bytes are
 * decoded first, then the method name picks the local snapshot, which is answered on the spot, or
 * the runtime snapshot. The latter depends on the broker's status at that moment: the call and its
 * reply go to the broker queue, or a substitute reply is built here.
 */
#include "windows/runner/client/diagnostics/diagnostics_channel.h"

#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/common/diagnostic_words/snapshot_reply.h"
#include "windows/runner/engine/public/method_result.h"

namespace kivovpn::client::diagnostics {
namespace {

void AnswerLocalDiagnostics(const codec::MethodCall& call, LocalDiagnostics& local,
                            engine::MethodResult& result) {
  // Only a null argument passes; even an empty map is refused.
  if (!call.arguments.IsNull()) {
    result.Error("invalid_argument", "Local diagnostic collection takes no arguments.");
    return;
  }
  result.Success(codec::TypedValue(local.Snapshot()));
}

// The broker answers when a runtime is there; otherwise the snapshot says it is absent (or
// unknown) at once, so that the application never waits for a broker that nobody will start.
void AnswerSnapshot(const codec::MethodCall& call, broker::BrokerCallQueue& queue,
                    const BrokerStatusSource& broker_status,
                    std::unique_ptr<engine::MethodResult> result) {
  bool installation_unavailable = false;
  const broker::BrokerStatus status = broker_status(installation_unavailable);
  // Both flags are needed. Known but absent and unknown both fall through to the local reply,
  // which is told which of the two it was through status.known.
  if (status.known && status.present) {
    queue.EnqueueBrokerCall(broker::kDiagnosticsLane, call, std::move(result),
                            broker::BrokerStart::kNever);
    // The reply now belongs to the queue, so falling through would use a moved-from pointer.
    return;
  }
  result->Success(
      codec::TypedValue(snapshot::NoRuntimeSnapshotReply(status.known).ToMap()));
}

}  // namespace

void RegisterDiagnosticsChannel(engine::BinaryMessenger& messenger, LocalDiagnostics& local,
                                broker::BrokerCallQueue& queue, BrokerStatusSource broker_status) {
  // The handler holds references to the local diagnostics and the queue but owns its copy of the
  // status source.
  messenger.SetMessageHandler(
      kDiagnosticsChannelName,
      [&local, &queue, broker_status = std::move(broker_status)](
          std::span<const uint8_t> message, std::unique_ptr<engine::BinaryResponder> responder) {
        const std::optional<codec::MethodCall> call =
            codec::MethodCallCodec().DecodeMethodCall(message);
        // Without a decoded call there is no method to answer, so the raw responder gets an empty
        // message.
        if (!call) {
          responder->Send({});
          return;
        }
        auto result = std::make_unique<engine::MethodResult>(std::move(responder));
        if (call->method == kCollectLocalDiagnosticsMethod) {
          // Lent by reference because this answer is complete on return, while the snapshot branch
          // gives the reply away.
          AnswerLocalDiagnostics(*call, local, *result);
        } else if (call->method == kCollectSnapshotMethod) {
          AnswerSnapshot(*call, queue, broker_status, std::move(result));
        } else {
          result->NotImplemented();
        }
      });
}

}  // namespace kivovpn::client::diagnostics
