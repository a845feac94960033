// The application's connect request in the WireGuard lab: the whole internet through the tunnel to
// the lab's peer, every protection on.
#pragma once

#include <string>

#include "windows/runner/common/codec/typed_value.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/wireguard/testing/wireguard_peer.h"

namespace kivovpn::wireguard::testing {

// The peer's address and port in the lab's server namespace.
inline std::string PeerEndpoint() {
  return std::string(platform::NetworkLab::kServerAddress) + ":" + std::to_string(kPeerPort);
}

inline codec::TypedValueMap LabConnectRequest(const std::string& server_key,
                                              const std::string& endpoint) {
  return {{"address", std::string(kClientTunnelAddress) + "/32"},
          {"serverPublicKey", server_key},
          {"endpoint", endpoint},
          {"dns", codec::TypedValueList{kPeerTunnelAddress}},
          {"allowedIps", codec::TypedValueList{"0.0.0.0/0"}},
          {"killSwitch", true},
          {"dnsProtection", true},
          {"webRtcProtection", true}};
}

}  // namespace kivovpn::wireguard::testing
