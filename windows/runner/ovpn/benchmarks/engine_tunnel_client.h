// Our engine (OpenVpnClient) as a benchmark client: its session runs on a thread inside the lab's
// client namespace, and the tunnel gets its pushed address there as the host's setup would give it.
#pragma once

#include <memory>
#include <string>

#include "windows/runner/ovpn/benchmarks/tunnel_client.h"

namespace kivovpn::ovpn::benchmarks {

std::unique_ptr<TunnelClient> MakeEngineTunnelClient();

}  // namespace kivovpn::ovpn::benchmarks
