// Whether the process serving an opened broker pipe is the one the desktop client means to ask:
// the installed service, or the broker this client started. Any other server is refused, by a
// client of any account and without a capability: what the kernel shows every account decides.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "windows/runner/common/integrity/signature_verifier.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/ipc/process.h"

namespace kivovpn::client::broker {

// The server's end of a connection, as the kernel describes it to the client.
struct PipeServerEnd {
  // The process that listens, held (by the socket's process handle where the kernel gives one);
  // null when it could not be held.
  const platform::ProcessRef* process = nullptr;
  // The pid and account the socket's credentials name (the listener's when it began to listen).
  uint32_t pid = 0;
  std::optional<uint32_t> uid;
  // The folder the socket lies in.
  std::filesystem::path folder;
};

// Why a server was refused, in words; nothing when it was taken.
struct ServerVerdict {
  std::string refusal;
  bool Trusted() const { return refusal.empty(); }
};

// The process runs as the machine's system account (root).
bool IsLocalSystemProcess(const platform::ProcessRef& process);

// The installed service: the socket's credentials name root and the process `service_pid` that
// the service manager reports, still running; the socket lies in a folder chain only root can
// change, from "/" down; the program the service table registers is `service_image`
// (kivovpn-service beside the client), a file only root can change, whose signature verifies (a
// verdict the verifier keeps while the file stays the same). Where this process may read the
// server's image (root, or a holder of the capability to trace), the image must be `service_image`
// too.
ServerVerdict CheckServiceServer(const PipeServerEnd& server, uint32_t service_pid,
                                 const std::filesystem::path& service_image,
                                 const std::filesystem::path& registered_program,
                                 integrity::SignatureVerifier& signatures);

// A broker this client started: the socket's credentials name root and the broker's process, still
// running; the socket lies in a folder chain only root can change. Its program is `expected_image`
// (the portable runtime's, which the bootstrap verified against the launcher's manifest), a file
// only root can change whose signature verifies; or, without one, the service program beside the
// client, both programs unsigned. A readable image must be that program.
ServerVerdict CheckStartedBrokerServer(const PipeServerEnd& server, uint32_t broker_pid,
                                       const std::filesystem::path& expected_image,
                                       const platform::SystemPaths& paths,
                                       integrity::SignatureVerifier& signatures);

}  // namespace kivovpn::client::broker
