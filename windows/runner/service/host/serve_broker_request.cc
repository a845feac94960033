#include "windows/runner/service/host/serve_broker_request.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <vector>

#include "windows/runner/platform/win32_error.h"

namespace kivovpn::host {
namespace {

// Request and reply bodies are wiped however the request ends, an exception included.
class WipedBytes {
 public:
  WipedBytes() = default;
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { Wipe(); }

  std::vector<uint8_t>& get() { return bytes_; }
  void Wipe() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
  }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace

void ServeBrokerRequest(const BrokerRequestContext& context, bool& shutdown_requested) {
  dispatch::NativeDiagnosticsWriter& diagnostics = context.environment.diagnostics;
  WipedBytes request;
  if (broker_pipe::ReadBrokerFrame(context.pipe, context.abort, request.get(), 0, context.timing) !=
      platform::kErrorSuccess) {
    return;
  }
  diagnostics.WriteBrokerStage("request_read");
  diagnostics.WriteBrokerStage("client_authenticated");
  const platform::CallerTokenScope caller(context.token);
  WipedBytes reply;
  reply.get() = dispatch::DispatchBrokerRequest(request.get(), shutdown_requested, context.mode,
                                                context.owner, context.environment);
  request.Wipe();
  if (broker_pipe::WriteBrokerFrame(context.pipe, context.abort, reply.get(), 0, context.timing) ==
          platform::kErrorSuccess &&
      broker_pipe::ReadBrokerAcknowledgement(context.pipe, context.abort, context.timing)) {
    diagnostics.WriteBrokerStage("response_acknowledged");
  }
}

}  // namespace kivovpn::host
