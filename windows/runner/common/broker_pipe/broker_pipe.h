// The server side of the broker pipe: a pipe under a fresh random name, published as the endpoint
// record so that clients find it, and withdrawn again when the server closes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "windows/runner/common/broker_pipe/broker_endpoint_record.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/ipc/pipe.h"

namespace kivovpn::broker_pipe {

// The buffer size both serving modes ask for: one whole body.
inline constexpr size_t kBrokerPipeBufferSize = 1'048'576;

class BrokerPipe {
 public:
  BrokerPipe(const platform::SystemPaths& paths, const platform::Clock& clock)
      : paths_(paths), clock_(clock) {}
  BrokerPipe(const BrokerPipe&) = delete;
  BrokerPipe& operator=(const BrokerPipe&) = delete;
  ~BrokerPipe() { Close(); }

  bool IsOpen() const { return server_ != nullptr; }
  const BrokerEndpointRecord& record() const { return record_; }
  bool published() const { return published_; }
  // The open pipe; null while closed.
  platform::PipeServer* server() const { return server_.get(); }

  // Removes the published record (only while it is still ours) and closes the pipe. The thread's
  // last error is the same afterwards.
  void Close();

 private:
  friend bool CreateBrokerPipe(BrokerPipe& pipe, size_t buffer_size,
                               const platform::PipeSecurity& security);

  const platform::SystemPaths& paths_;
  const platform::Clock& clock_;
  std::unique_ptr<platform::PipeServer> server_;
  BrokerEndpointRecord record_;
  bool published_ = false;
};

// Removes the published record when its server is gone (killed, it could not withdraw it), with
// what that server left of its pipe. A record of a live server, or one not to be trusted, stays.
void RemoveAbandonedBrokerEndpoint(const platform::SystemPaths& paths);

// Opens the pipe under a new random name (up to three names when one is taken) and publishes its
// record, once what a server that is gone left behind is taken away. False with the reason in the
// thread's last error: 87 when the pipe is already open or the buffer size is outside 1 to
// 1,048,576; 13 without a process id; 31 when no random bytes could be had; the pipe's or the
// publication's own code otherwise (the pipe is closed again).
bool CreateBrokerPipe(BrokerPipe& pipe, size_t buffer_size, const platform::PipeSecurity& security);

}  // namespace kivovpn::broker_pipe
