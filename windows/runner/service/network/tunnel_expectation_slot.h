// Where the OpenVPN setup leaves the expected state of the tunnel it configured, for the
// diagnostics probe; a new expectation is told apart by its generation.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "windows/runner/service/network/tunnel_network_expectation.h"

namespace kivovpn::network {

class TunnelExpectationSlot {
 public:
  TunnelNetworkExpectation Snapshot() const {
    std::lock_guard lock(mutex_);
    return expectation_;
  }

 private:
  friend void PublishTunnelNetworkExpectation(TunnelExpectationSlot&,
                                              const std::vector<std::string>&,
                                              const std::vector<std::string>&,
                                              const std::vector<std::string>&, uint32_t,
                                              const std::string&, uint64_t, uint32_t);
  friend void ClearTunnelNetworkExpectation(TunnelExpectationSlot&);

  mutable std::mutex mutex_;
  TunnelNetworkExpectation expectation_;
  uint64_t generation_ = 0;
};

// Valid input (index and LUID not 0, at most 16 addresses, 256 routes, 16 servers, each text 1
// to 128 bytes, a rule name of at most 128 bytes) becomes the slot's expectation with the next
// generation; anything else clears the slot. Never throws.
void PublishTunnelNetworkExpectation(TunnelExpectationSlot& slot,
                                     const std::vector<std::string>& addresses,
                                     const std::vector<std::string>& routes,
                                     const std::vector<std::string>& dns_servers,
                                     uint32_t interface_index, const std::string& nrpt_rule_name,
                                     uint64_t interface_luid, uint32_t dns_mode);
// An empty expectation with the next generation. Never throws.
void ClearTunnelNetworkExpectation(TunnelExpectationSlot& slot);

}  // namespace kivovpn::network
