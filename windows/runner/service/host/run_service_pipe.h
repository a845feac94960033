// The installed service's serving run: its start order up to the published pipe, the loop that
// answers verified desktop clients until a stop or a granted hand-off, and its stop order.
#pragma once

#include <cstdint>

#include "windows/runner/common/broker_pipe/broker_frames.h"
#include "windows/runner/common/integrity/kept_regular_file.h"
#include "windows/runner/common/integrity/signature_verifier.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/service/host/service_control.h"
#include "windows/runner/service/host/serving_runtime.h"

namespace kivovpn::host {

// What the service works with; everything outlives the service's run.
struct ServiceHost {
  const platform::SystemPaths& paths;
  const platform::Clock& clock;
  platform::Sleeper& sleeper;
  ServingRuntime& runtime;
  ServiceControlState& control;
  uint64_t pipe_timeout_ms = broker_pipe::kDefaultPipeTimeoutMs;
};

// The service's stop code: 0 once the pipe was served; kErrorBusy when persisted protection could
// not be recovered, its owner conflicts or the runtime could not be brought idle;
// kErrorInvalidData when the DNS policy clean-up failed; the pipe's own error otherwise.
uint32_t RunServicePipe(const ServiceHost& host);

// The client runs the desktop client at `client_path` (the one beside this executable), and that
// file carries a valid signature (a verdict `signatures` keeps while the file is unchanged; the
// file is kept open in `client_program` while its path names it). Its account is not looked at:
// the dispatcher's owner rules decide what it may do. `check` says who proves that the image read
// was the held client's.
bool CheckServiceClient(const platform::ProcessRef& client,
                        const std::filesystem::path& client_path,
                        integrity::SignatureVerifier& signatures,
                        integrity::KeptRegularFile& client_program,
                        platform::ProcessRef::AliveCheck check);

}  // namespace kivovpn::host
