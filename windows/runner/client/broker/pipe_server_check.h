// Whether the process serving an opened broker pipe is the one the desktop client means to ask:
// the installed service, or the broker this client started. Any other server is refused.
#pragma once

#include <cstdint>
#include <filesystem>

#include "windows/runner/common/integrity/signature_verifier.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/ipc/process.h"

namespace kivovpn::client::broker {

// The process runs as the machine's system account (root).
bool IsLocalSystemProcess(const platform::ProcessRef& process);

// The service: the server is the service's process `service_pid`, still running, the program
// `service_image` (kivovpn-service beside the client) as root, and that file's signature verifies
// (a verdict the verifier keeps while the file stays the same). `server` may be null (the server
// could not be held).
bool IsServiceServer(const platform::ProcessRef* server, uint32_t server_pid, uint32_t service_pid,
                     const std::filesystem::path& service_image,
                     integrity::SignatureVerifier& signatures);

// A started broker: the server is that broker's process, still running as root, and runs
// `expected_image` (portable) or, without one, the unsigned service program beside an unsigned
// client.
bool IsStartedBrokerServer(const platform::ProcessRef* server, uint32_t server_pid,
                           uint32_t broker_pid, const std::filesystem::path& expected_image,
                           const platform::SystemPaths& paths);

}  // namespace kivovpn::client::broker
