// The engine's evaluation of a client configuration: the profile read and checked against what
// this engine can do (UDP over IPv4 to an address, tun, tls-crypt-v2, key and certificate inline,
// AEAD data ciphers), with the control session's settings derived from it.
#pragma once

#include <optional>

#include "windows/runner/ovpn/client/client_config.h"
#include "windows/runner/ovpn/client/profile.h"
#include "windows/runner/ovpn/control_session.h"
#include "windows/runner/platform/network/udp_socket.h"

namespace kivovpn::ovpn {

struct Evaluation {
  EvalResult result;
  // Set only when result.error is false.
  std::optional<Profile> profile;
  platform::Ipv4Endpoint remote;
};

Evaluation EvaluateClientConfig(const ClientConfig& config);

// The control session's settings for an evaluated profile.
ControlSessionConfig MakeControlSessionConfig(const Profile& profile);

}  // namespace kivovpn::ovpn
