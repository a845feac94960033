// One tunnel client whose throughput the benchmark measures, running in the lab's client
// namespace: Debian's openvpn (the baseline) or our engine.
#pragma once

#include <cstdint>
#include <string>

#include "windows/runner/ovpn/testing/test_pki.h"
#include "windows/runner/platform/network/testing/network_lab.h"

namespace kivovpn::ovpn::benchmarks {

class TunnelClient {
 public:
  virtual ~TunnelClient() = default;
  virtual std::string Name() const = 0;
  // Returns once the tunnel carries traffic (address set), or false with a reason.
  virtual bool Connect(const platform::NetworkLab& lab, const testing::SecretText& profile,
                       std::string& error) = 0;
  // Ends the session and waits until it is gone.
  virtual void Disconnect() = 0;
  // The processor time the client has used so far: its process, or the threads of its session.
  virtual double CpuSeconds() const = 0;
};

}  // namespace kivovpn::ovpn::benchmarks
