/*
 * Checks an expectation and stores it under the slot's mutex, where Snapshot copies it out whole.
 * Publishing and clearing advance the same counter, so a reader that compares generations notices
 * a clear as well as a new expectation. Input out of bounds and a failed copy both end in a clear,
 * so no older expectation outlives a publish call.
 */
#include "windows/runner/service/network/tunnel_expectation_slot.h"

namespace kivovpn::network {
namespace {

constexpr size_t kMaxAddresses = 16;
constexpr size_t kMaxRoutes = 256;
constexpr size_t kMaxDnsServers = 16;
constexpr size_t kMaxText = 128;

bool TextsFit(const std::vector<std::string>& texts, size_t max_count) {
  if (texts.size() > max_count) return false;
  for (const auto& text : texts) {
    if (text.empty() || text.size() > kMaxText) return false;
  }
  return true;
}

}  // namespace

void PublishTunnelNetworkExpectation(TunnelExpectationSlot& slot,
                                     const std::vector<std::string>& addresses,
                                     const std::vector<std::string>& routes,
                                     const std::vector<std::string>& dns_servers,
                                     uint32_t interface_index, const std::string& nrpt_rule_name,
                                     uint64_t interface_luid, uint32_t dns_mode) {
  if (interface_index == 0 || interface_luid == 0 || !TextsFit(addresses, kMaxAddresses) ||
      !TextsFit(routes, kMaxRoutes) || !TextsFit(dns_servers, kMaxDnsServers) ||
      nrpt_rule_name.size() > kMaxText) {
    return ClearTunnelNetworkExpectation(slot);
  }
  try {
    // The copies are made before the lock is taken, so the mutex is held only for a count and a
    // move. The generation 0 is filled in under the lock.
    TunnelNetworkExpectation expectation{interface_luid, interface_index, addresses, routes,
                                         dns_servers,    nrpt_rule_name,  0,         dns_mode};
    std::lock_guard lock(slot.mutex_);
    expectation.generation = ++slot.generation_;
    slot.expectation_ = std::move(expectation);
  } catch (...) {  // the copies can run out of memory; the probe must then see nothing stale
    // Unwinding has already released the lock, so taking the non-recursive mutex again cannot
    // deadlock.
    ClearTunnelNetworkExpectation(slot);
  }
}

void ClearTunnelNetworkExpectation(TunnelExpectationSlot& slot) {
  std::lock_guard lock(slot.mutex_);
  slot.expectation_ = TunnelNetworkExpectation{};
  slot.expectation_.generation = ++slot.generation_;
}

}  // namespace kivovpn::network
