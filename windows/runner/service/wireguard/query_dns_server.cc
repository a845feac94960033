/*
 * Runs all the queries put to a single server. QueryDnsServer loops over the record types and the
 * CNAME steps, and QueryOnce does one step: a UDP exchange, repeated over TCP when the reply is
 * truncated. The returned TypeStep steers the loop, while the name is rewritten in place and the
 * answers gather in one vector for both types.
 */
#include "windows/runner/service/wireguard/query_dns_server.h"

#include <algorithm>
#include <array>
#include <string>

#include "windows/runner/service/wireguard/dns_exchange.h"
#include "windows/runner/service/wireguard/dns_query.h"

namespace kivovpn::wireguard {
namespace {

enum class TypeStep : uint8_t { kDone, kFollow, kHardFailure };

// One query for `name` and its reply; kFollow when `name` was replaced by a CNAME target to ask.
TypeStep QueryOnce(const DnsResolverEnvironment& environment, std::string& name, uint16_t type,
                   DnsAddressScope scope, uint64_t deadline, const DnsServer& server,
                   std::vector<platform::IpAddress>& answers) {
  const platform::Clock& clock = *environment.clock;
  std::array<uint8_t, 2> id_bytes{};
  if (!environment.random_bytes || !environment.random_bytes(id_bytes)) {
    return TypeStep::kHardFailure;
  }
  const auto id = static_cast<uint16_t>(id_bytes[0] << 8 | id_bytes[1]);
  const std::vector<uint8_t> query = BuildDnsQuery(id, type, name);
  if (query.empty()) return TypeStep::kHardFailure;

  // Computed anew for each exchange, so a TCP repeat gets its own budget. With the deadline at
  // 6000 and the clock at 5400, the result is 6000, not 6400.
  const auto exchange_deadline = [&] {
    return std::min(clock.NowMs() + kDnsExchangeBudgetMs, deadline);
  };
  std::vector<uint8_t> response;
  if (!DnsExchange(server, query, DnsTransport::kUdp, clock, exchange_deadline(), response)) {
    return TypeStep::kDone;
  }
  std::string target;
  DnsParseResult parsed = ParseDnsResponse(response, id, type, name, scope, answers, target);
  if (parsed == DnsParseResult::kTruncated) {
    // The UDP exchange may have used up the time left, so the clock is read again before TCP
    // starts.
    if (clock.NowMs() >= deadline ||
        !DnsExchange(server, query, DnsTransport::kTcp, clock, exchange_deadline(), response)) {
      return TypeStep::kDone;
    }
    parsed = ParseDnsResponse(response, id, type, name, scope, answers, target);
  }
  if (parsed != DnsParseResult::kParsed || target.empty() ||
      scope == DnsAddressScope::kPublicOnly) {
    return TypeStep::kDone;
  }
  name = std::move(target);
  return TypeStep::kFollow;
}

}  // namespace

bool QueryDnsServer(const DnsResolverEnvironment& environment, std::string_view name,
                    DnsAddressScope scope, uint64_t deadline, const DnsServer& server,
                    std::vector<platform::IpAddress>& answers) {
  for (const uint16_t type : {kDnsTypeA, kDnsTypeAaaa}) {
    // Fresh for each type, so the AAAA queries start again from the original name.
    std::vector<std::string> visited;
    std::string current(name);
    for (size_t queries = 0; queries < kMaxQueriesPerType; ++queries) {
      // Stops a CNAME loop: if a leads to b and b back to a, the third round finds a in `visited`
      // and sends nothing.
      if (environment.clock->NowMs() >= deadline ||
          std::find(visited.begin(), visited.end(), current) != visited.end()) {
        break;
      }
      visited.push_back(current);
      const TypeStep step = QueryOnce(environment, current, type, scope, deadline, server, answers);
      if (step == TypeStep::kHardFailure) return false;
      if (step == TypeStep::kDone) break;
    }
  }
  return true;
}

}  // namespace kivovpn::wireguard
