/*
 * Opens the server's pipe, announces it in an endpoint record and takes both back. The pipe exists
 * before its record is published and outlives the record on Close, so the record does not name a
 * pipe that has yet to be opened. published_ tells Close whether there is a record to withdraw.
 */
#include "windows/runner/common/broker_pipe/broker_pipe.h"

#include "windows/runner/common/broker_pipe/broker_endpoint_registry.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/random.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/pipe.h"
#include "windows/runner/platform/ipc/process.h"

namespace kivovpn::broker_pipe {
namespace {

constexpr int kCreateAttempts = 3;

bool Fail(uint32_t error) {
  platform::SetLastError(error);
  return false;
}

}  // namespace

void BrokerPipe::Close() {
  platform::LastErrorPreserver keep;
  // Resetting the flag lets the destructor call Close again after an explicit Close.
  if (published_) {
    RemoveBrokerEndpoint(paths_, record_);
    published_ = false;
  }
  server_.reset();
}

void RemoveAbandonedBrokerEndpoint(const platform::SystemPaths& paths) {
  uint32_t error = platform::kErrorSuccess;
  const std::optional<BrokerEndpointRecord> record = ReadBrokerEndpoint(paths, error);
  if (!record) return;
  // The record stays unless the pipe's removal succeeded, since a live server may still own it.
  if (platform::RemoveAbandonedPipe(paths, FormatBrokerPipeName(*record)) ==
      platform::kErrorSuccess) {
    RemoveBrokerEndpoint(paths, *record);
  }
}

bool CreateBrokerPipe(BrokerPipe& pipe, size_t buffer_size, const platform::PipeSecurity& security) {
  if (pipe.IsOpen() || buffer_size == 0 || buffer_size > kBrokerPipeBufferSize) {
    return Fail(platform::kErrorInvalidParameter);
  }
  BrokerEndpointRecord record;
  record.process_id = platform::CurrentProcessId();
  if (record.process_id == 0) return Fail(platform::kErrorInvalidData);
  RemoveAbandonedBrokerEndpoint(pipe.paths_);

  // A name that is taken (another server holds it, or is just going away) gets a fresh one; any
  // other refusal would repeat itself.
  uint32_t error = platform::kErrorSuccess;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    // The process id stays the same across attempts; new random bytes alone change the name.
    if (!platform::SecureRandomBytes(record.random)) return Fail(platform::kErrorGenFailure);
    pipe.server_ = platform::PipeServer::Create(pipe.paths_, FormatBrokerPipeName(record), security,
                                                pipe.clock_, error);
    if (pipe.server_) break;
    if (error != platform::kErrorAccessDenied && error != platform::kErrorPipeBusy) break;
  }
  // Holds the code of the last attempt, whether the loop gave up or stopped early.
  if (!pipe.server_) return Fail(error);

  pipe.record_ = record;
  if (!PublishBrokerEndpoint(pipe.paths_, record, error)) {
    // Closing the pipe makes IsOpen false again, so the caller may retry with the same object.
    pipe.server_.reset();
    return Fail(error);
  }
  pipe.published_ = true;
  return true;
}

}  // namespace kivovpn::broker_pipe
