// A connect: the endpoint's candidates, each tried in turn with its share of the time left, the
// handshake wait, and what a successful one leaves for the reconnect, the connected test and the
// diagnostics.
#include <algorithm>
#include <string>
#include <vector>

#include "windows/runner/platform/core/secret_bytes.h"
#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/service/phase_marks/phase_marks.h"
#include "windows/runner/service/wireguard/tunnel_config.h"
#include "windows/runner/service/wireguard/wireguard_runtime.h"

namespace kivovpn::wireguard {
namespace {

// The endpoint text of an address and the request's port: an IPv6 address in brackets.
std::string CandidateText(const platform::IpAddress& address, const std::string& text,
                          const std::string& port) {
  return address.family == platform::IpFamily::kIpv6 ? "[" + text + "]:" + port : text + ":" + port;
}

}  // namespace

// Checks the caller, the stored identity, the private key and the request before
// ResolveEndpointCandidates changes anything, so a refusal up to that point leaves a running
// tunnel as it was. True is returned only when ConnectCandidate has published a connection.
bool WireGuardRuntime::ConnectWireGuard(const WireGuardConnectRequest& request,
                                        WireGuardFailureCode& code,
                                        WireGuardFailureDetail& detail) {
  detail.Clear();
  code = WireGuardFailureCode::kNone;
  ConnectContext context;
  // Fixed before the checks and the name lookup, so the time they take comes off what the
  // candidates share.
  context.deadline = env_.clock.NowMs() + kConnectBudgetMs;
  phase_marks::MarkPhase("connect");
  context.request = &request;
  context.detail = &detail;

  context.caller_sid = env_.caller.GetCallerAccount();
  if (context.caller_sid.empty()) {
    code = WireGuardFailureCode::kKeyUnavailable;
    return false;
  }
  context.account_id = identity_.ReadStoredAccountId();
  // The account is tested first, so no identity is loaded for an empty one. The load also fills
  // the public key that goes into the reconnect record.
  if (context.account_id.empty() ||
      identity_.LoadWireGuardIdentity(context.account_id, context.public_key) !=
          StoredIdentity::kValid) {
    code = WireGuardFailureCode::kKeyUnavailable;
    return false;
  }
  const platform::SecretBytes private_key = identity_.ReadStoredPrivateKey();
  if (private_key.empty()) {
    code = WireGuardFailureCode::kKeyUnavailable;
    return false;
  }
  // The context points at this local buffer and at the caller's request instead of copying them,
  // so it must not outlive this call.
  context.private_key = &private_key;
  // A view over the secret buffer lets the key be checked without another copy of it in memory.
  const std::string_view private_text(reinterpret_cast<const char*>(private_key.data()),
                                      private_key.size());
  if (!ValidateConnectRequest(request, private_text)) {
    code = WireGuardFailureCode::kInvalidConfiguration;
    return false;
  }

  phase_marks::MarkPhase("checks");
  switch (ResolveEndpointCandidates(context)) {
    case CandidatesResult::kReady:
      break;
    case CandidatesResult::kBadEndpoint:
      code = WireGuardFailureCode::kInvalidConfiguration;
      return false;
    case CandidatesResult::kProtectionFailed:
      code = WireGuardFailureCode::kNetworkProtectionFailed;
      return false;
    case CandidatesResult::kStopFailed:
      // A failed stop brings its own code, for example a refused access; the other results each
      // map to one fixed code.
      code = context.code;
      return false;
    case CandidatesResult::kUnresolved:
      code = WireGuardFailureCode::kEndpointResolutionFailed;
      return false;
  }

  const size_t count = context.candidates.size();
  for (size_t index = 0; index < count; ++index) {
    // The share is worked out anew each time, so unused time passes on. With 30000 ms left and
    // three candidates the first gets 10000; if it gives up after 8000, the second gets 22000 / 2
    // = 11000.
    const uint64_t now = env_.clock.NowMs();
    if (now >= context.deadline) break;
    // Each candidate gets an equal part of what is left, so a late one still has its chance.
    const uint64_t share = (context.deadline - now) / (count - index);
    // The division rounds down: 2 ms left for three candidates gives 0, which is no time to try
    // anything.
    if (share == 0) break;
    const CandidateResult result =
        ConnectCandidate(context, context.candidates[index], now + share, index);
    if (result == CandidateResult::kConnected) return true;
    // Storage, service and protection failures end the loop, since another address would not cure
    // them. Only a missing handshake moves on to the next candidate.
    if (result == CandidateResult::kStop) break;
  }
  // No code is set when the time ran out before the first candidate was tried; that counts as a
  // handshake time-out.
  code = context.code != WireGuardFailureCode::kNone
             ? context.code
             : WireGuardFailureCode::kTunnelHandshakeTimeout;
  return false;
}

// Parses the endpoint, prepares the protection, stops the previous tunnel and only then looks up
// the name. A malformed endpoint therefore changes nothing, while an unresolved name leaves the
// previous tunnel already stopped.
WireGuardRuntime::CandidatesResult WireGuardRuntime::ResolveEndpointCandidates(
    ConnectContext& context) {
  const WireGuardConnectRequest& request = *context.request;
  context.candidates.clear();
  EndpointParts endpoint;
  if (!ParseEndpoint(request.endpoint, endpoint)) return CandidatesResult::kBadEndpoint;
  // Before any name is looked up: with the kill switch on, nothing but the permitted programs
  // reaches the network from here on.
  if (!env_.protection.Prepare(protection::VpnProtocol::kWireGuard, request.settings)) {
    return CandidatesResult::kProtectionFailed;
  }
  phase_marks::MarkPhase("protections");
  // Stopped before the lookup, so the name is not resolved through the old tunnel. If the stop
  // fails, the peer state and the configuration file are kept, because that tunnel may still be
  // running.
  if (!env_.tunnel.StopService(context.code, context.deadline)) {
    return CandidatesResult::kStopFailed;
  }
  state_.ClearPeer();
  env_.config_file.DeleteTunnelConfig();
  phase_marks::MarkPhase("previous_tunnel_stop");

  if (endpoint.ip_literal) {
    context.candidates.push_back(request.endpoint);
    return CandidatesResult::kReady;
  }
  std::vector<std::string> addresses;
  // A list above the maximum is refused as a whole, not cut short.
  if (!env_.resolve_host(endpoint.host, context.deadline, addresses) || addresses.empty() ||
      addresses.size() > kMaxEndpointCandidates) {
    return CandidatesResult::kUnresolved;
  }
  for (const std::string& text : addresses) {
    const std::optional<platform::IpAddress> address =
        text.empty() || text.find('\0') != std::string::npos ? std::nullopt
                                                             : platform::ParseIpAddress(text);
    // One unreadable address discards those collected before it, so the caller gets either the
    // full list or none.
    if (!address) {
      context.candidates.clear();
      return CandidatesResult::kUnresolved;
    }
    std::string candidate = CandidateText(*address, text, endpoint.port);
    // Duplicates are dropped because a repeated address would take a second share of the time. The
    // resolver's order is kept.
    if (std::find(context.candidates.begin(), context.candidates.end(), candidate) ==
        context.candidates.end()) {
      context.candidates.push_back(std::move(candidate));
    }
  }
  return CandidatesResult::kReady;
}

// Writes the configuration, starts the service, opens the adapter, waits for the handshake, turns
// on the tunnel's protection and publishes the connection. Each way out goes through
// FinishAttempt, so each attempt leaves a line in the diagnostics, whatever its result.
WireGuardRuntime::CandidateResult WireGuardRuntime::ConnectCandidate(ConnectContext& context,
                                                                     const std::string& candidate,
                                                                     uint64_t candidate_deadline,
                                                                     size_t index) {
  const platform::Clock& clock = env_.clock;
  const uint64_t start = clock.NowMs();
  const size_t count = context.candidates.size();
  ConnectionAttemptSnapshot snapshot;
  snapshot.candidates = count;
  snapshot.candidate_index = index;
  // The values are unsigned, so a deadline already past must give 0 and not wrap to a huge budget.
  snapshot.budget_ms = candidate_deadline > start ? candidate_deadline - start : 0;

  // A failed candidate leaves no tunnel and no key on the disk behind it.
  const auto take_down = [&]() {
    const uint64_t stop_start = clock.NowMs();
    WireGuardFailureCode stop_code = WireGuardFailureCode::kNone;
    // Uses the deadline of the whole connect: the candidate's own has often just run out when this
    // is called, and the stop would get no time.
    const bool stopped = env_.tunnel.StopService(stop_code, context.deadline);
    snapshot.stop_ms = clock.NowMs() - stop_start;
    env_.config_file.DeleteTunnelConfig();
    if (!stopped) context.code = stop_code;
    return stopped;
  };

  {
    WireGuardConnectRequest attempt = *context.request;
    attempt.endpoint = candidate;
    // The text holds the private key, so its block ends before the service is started.
    const platform::SecretBytes text = BuildTunnelConfig(attempt, candidate, *context.private_key);
    if (!env_.config_file.WriteTunnelConfig(text, *context.detail)) {
      context.code = WireGuardFailureCode::kStorageFailure;
      return FinishAttempt(snapshot, start, CandidateResult::kStop);
    }
  }

  phase_marks::MarkPhase("tunnel_config");
  const uint64_t service_start = clock.NowMs();
  const std::optional<std::filesystem::path> path =
      env_.config_file.GetTunnelConfigPath(*context.detail);
  // This value stands when no path could be had, as EnsureService is then not called.
  WireGuardFailureCode service_code = WireGuardFailureCode::kStorageFailure;
  const bool started =
      path && env_.tunnel.EnsureService(path->string(), service_code, candidate_deadline);
  snapshot.service_start_ms = clock.NowMs() - service_start;
  phase_marks::MarkPhase("tunnel_service_running");
  if (!started) {
    // The stop's own code is thrown away, so that the caller learns why the service did not start.
    WireGuardFailureCode ignored = WireGuardFailureCode::kNone;
    const uint64_t stop_start = clock.NowMs();
    env_.tunnel.StopService(ignored, context.deadline);
    snapshot.stop_ms = clock.NowMs() - stop_start;
    env_.config_file.DeleteTunnelConfig();
    context.code = service_code;
    return FinishAttempt(snapshot, start, CandidateResult::kStop);
  }

  snapshot.stage = AttemptStage::kAdapterOpen;
  // Without an adapter the wait is skipped and the attempt is handled like a missing handshake, so
  // the next candidate still gets its turn.
  const std::optional<uint64_t> luid = env_.tunnel.OpenAdapter(candidate_deadline);
  phase_marks::MarkPhase("adapter_open");
  PeerStatistics statistics;
  bool handshake = false;
  if (luid) {
    snapshot.stage = AttemptStage::kPeerReady;
    const uint64_t wait_start = clock.NowMs();
    // The last candidate has a wait of its own, as nothing comes after it. Either wait is cut at
    // the candidate's deadline.
    const uint64_t wait_limit =
        std::min(wait_start + (index + 1 < count ? kHandshakeWaitMs : kLastHandshakeWaitMs),
                 candidate_deadline);
    uint64_t last_nudge = 0;
    // The flag makes the first nudge certain. With last_nudge at 0 alone, a clock still below the
    // interval would put it off.
    bool nudged = false;
    while (clock.NowMs() < wait_limit) {
      const uint64_t now = clock.NowMs();
      if (!nudged || now - last_nudge >= kNudgeIntervalMs) {
        env_.tunnel.NudgeHandshake(context.request->dns, *luid);
        last_nudge = now;
        nudged = true;
      }
      if (const std::optional<PeerStatistics> read =
              env_.tunnel.ReadPeerHandshake(context.request->server_public_key)) {
        // Kept on each read, even without a handshake, so the diagnostics show whether any bytes
        // went out or came back.
        statistics = *read;
        ++snapshot.stats_reads;
        snapshot.tx_bytes = read->tx_bytes;
        snapshot.rx_bytes = read->rx_bytes;
        // Zero means that the peer has not completed a handshake yet.
        if (read->last_handshake != 0) {
          handshake = true;
          break;
        }
      } else {
        // The service that went away ends the wait at once rather than after its 8 or 20 s.
        const TunnelServiceState state = env_.tunnel.QueryService();
        if (!state.known || state.state != platform::kServiceRunning) break;
      }
      // The pause is cut to the time left, so it does not run past the limit.
      env_.sleeper.SleepMs(std::min(platform::MsUntil(clock, wait_limit), kHandshakePollMs));
    }
    snapshot.handshake_wait_ms = clock.NowMs() - wait_start;
  }
  phase_marks::MarkPhase("handshake");

  if (!handshake) {
    // A tunnel that could not be stopped would be in the next candidate's way, so the connect ends
    // here with the code take_down stored.
    if (!take_down()) return FinishAttempt(snapshot, start, CandidateResult::kStop);
    context.code = WireGuardFailureCode::kTunnelHandshakeTimeout;
    return FinishAttempt(snapshot, start, CandidateResult::kTryNext);
  }
  snapshot.handshake = true;
  // A handshake is only found inside the adapter branch, so luid has a value here.
  if (!env_.protection.ActivateTunnel(protection::VpnProtocol::kWireGuard, *luid,
                                      context.request->settings)) {
    take_down();
    // Set after take_down, so the protection failure is what the caller sees even if the stop
    // failed as well.
    context.code = WireGuardFailureCode::kNetworkProtectionFailed;
    return FinishAttempt(snapshot, start, CandidateResult::kStop);
  }
  phase_marks::MarkPhase("tunnel_protections");
  // Comes after the protection, so the shared state does not name a tunnel that is about to be
  // taken down.
  PublishConnection(context, *luid, statistics);
  phase_marks::MarkPhase("publish");
  snapshot.stage = AttemptStage::kConnected;
  snapshot.success = true;
  return FinishAttempt(snapshot, start, CandidateResult::kConnected);
}

void WireGuardRuntime::PublishConnection(const ConnectContext& context, uint64_t luid,
                                         const PeerStatistics& statistics) {
  const WireGuardConnectRequest& request = *context.request;
  state_.active_peer_key = request.server_public_key;
  // The old sample is cleared and refilled from the read that saw the handshake, so no counter of
  // an earlier peer remains.
  state_.stall = {};
  state_.stall.tx_bytes = statistics.tx_bytes;
  state_.stall.rx_bytes = statistics.rx_bytes;
  state_.stall.last_handshake = statistics.last_handshake;
  state_.stall.valid = true;

  if (const std::optional<uint32_t> index = env_.tunnel.InterfaceIndex(luid)) {
    network::TunnelNetworkExpectation expectation;
    expectation.interface_luid = luid;
    expectation.interface_index = *index;
    expectation.addresses = request.addresses;
    expectation.routes = SplitDefaultRoutes(request.allowed_ips, request.settings);
    expectation.dns_servers = request.dns;
    state_.expectation = std::move(expectation);
  } else {
    // Without an index the connection still counts, but the expectation of an earlier tunnel must
    // not be left to describe this one.
    state_.expectation.reset();
  }
  const uint64_t now = env_.clock.NowMs();
  state_.owner_sid = context.caller_sid;
  state_.connected_at = now;
  state_.last_change = now;
  state_.cleanup_failed = false;
  state_.last_failed = false;
  // The request is stored with its original endpoint and not the candidate that answered, so a
  // host name stays a name in the record.
  state_.reconnect =
      ReconnectRecord{request, context.caller_sid, context.account_id, context.public_key};
}

// Takes the time last, so the elapsed value includes any stop, and hands the result back so that
// callers can log and return in one statement.
WireGuardRuntime::CandidateResult WireGuardRuntime::FinishAttempt(
    ConnectionAttemptSnapshot& snapshot, uint64_t start, CandidateResult result) {
  snapshot.elapsed_ms = env_.clock.NowMs() - start;
  env_.diagnostics.WriteNativeFile(native_diagnostics::kNativeDiagnosticLog,
                                   FormatConnectionAttemptLine(env_.utc_clock.Now(), snapshot),
                                   /*append=*/true);
  return result;
}

}  // namespace kivovpn::wireguard
