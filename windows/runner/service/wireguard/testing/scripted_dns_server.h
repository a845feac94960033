// A DNS server for tests inside a lab namespace (UDP and TCP on port 53 of one address) that
// answers each query as the test's script says and records every query it was asked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "windows/runner/platform/network/testing/lab_request_server.h"
#include "windows/runner/service/wireguard/dns_exchange.h"

namespace kivovpn::wireguard {

struct ReceivedDnsQuery {
  DnsTransport transport = DnsTransport::kUdp;
  uint16_t id = 0;
  std::string name;
  uint16_t type = 0;
};

// No message is silence. Over TCP, `tcp_length` replaces the length prefix written before it.
struct ScriptedDnsReply {
  std::optional<std::vector<uint8_t>> message;
  std::optional<uint16_t> tcp_length;
};

using DnsScript = std::function<ScriptedDnsReply(const ReceivedDnsQuery& query)>;

class ScriptedDnsServer {
 public:
  static std::unique_ptr<ScriptedDnsServer> Start(const std::string& namespace_name,
                                                  const std::string& address, DnsScript script,
                                                  uint32_t& error);
  // The queries asked so far, in order (queries that could not be read are left out).
  std::vector<ReceivedDnsQuery> Queries() const;

 private:
  ScriptedDnsServer() = default;
  std::optional<ScriptedDnsReply> Answer(std::span<const uint8_t> query, DnsTransport transport);

  DnsScript script_;
  mutable std::mutex mutex_;
  std::vector<ReceivedDnsQuery> queries_;
  std::unique_ptr<platform::LabRequestServer> server_;
};

}  // namespace kivovpn::wireguard
