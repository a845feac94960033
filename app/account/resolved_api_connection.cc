/*
 * Opens HTTPS transfers to one fixed origin by trying the service's resolved addresses in turn.
 * Open checks the origin and runs a Connection, whose Walk waits for a Resolution, then starts one
 * ApiTransfer per candidate until one opens. A TLS failure for a missing issuer can send the
 * captured certificate to a Recovery, whose store is used to try the same candidate again.
 * Resolutions and recoveries run detached and are shared between requests through State, so they
 * finish even when the request that began them has given up. State is changed without a lock, so
 * everything that touches it has to run on one thread.
 */
#include "app/account/resolved_api_connection.h"

#include <openssl/x509_vfy.h>

#include <exception>
#include <utility>

#include "app/account/api_address_list.h"
#include "app/account/api_exception.h"
#include "app/account/time_limited_wait.h"
#include "app/runtime/completion.h"
#include "app/runtime/detach.h"
#include "app/runtime/diagnostic_log.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

constexpr char kArea[] = "api_transport";
constexpr char kResolutionStage[] = "resolution";
// A request's own wait for addresses is logged as "resolution" and the resolver run behind it as
// "native_resolution", since one run can serve several requests.
constexpr char kNativeResolutionStage[] = "native_resolution";
constexpr char kTlsStage[] = "tls_handshake";
constexpr char kWindowsTrustStage[] = "windows_certificate_verification";

// Interrupted waits and aborted transfers are both turned into this failure, so the caller of Open
// gets the same error whichever step the cancel hit.
TransportFailure ConnectionCancelled() {
  return TransportFailure(FailureKind::kSocket, "API connection cancelled.");
}

// An exception_ptr can only be examined by rethrowing it. The reason is compared by the text
// DiagnosticLog derives, so a changed text there would silently switch the trust recovery off; a
// failure of any other type counts as "no".
bool IsIssuerMissing(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const TransportFailure& transport) {
    return transport.kind() == FailureKind::kTls &&
           DiagnosticLog::TlsFailureReason(transport.message(), transport.os_error_message()) ==
               "certificate_issuer_missing";
  } catch (...) {
  }
  return false;
}

// The hooks are called inside a coroutine so that one that throws at once fails like its task.
QCoro::Task<std::vector<std::string>> CallResolver(ApiAddressResolver resolve) {
  // `resolve` is taken by value so that the callable lives in the coroutine frame until its task
  // has finished.
  co_return co_await resolve();
}

QCoro::Task<std::optional<std::vector<uint8_t>>> CallVerifier(ApiCertificateVerifier verify,
                                                             std::vector<uint8_t> der,
                                                             std::string host) {
  co_return co_await verify(std::move(der), std::move(host));
}

// What one attempt's marks are traced with. The transfer reports its marks from inside libcurl,
// so the observer only records; it holds this by a shared pointer since the transfer may outlive
// the walk that started it.
struct AttemptTrace {
  // Not owned: the clock has to outlive any transfer whose observer still holds this trace.
  const Clock& clock;
  int64_t request_id;
  int64_t attempt;
  std::string family;
  // For a candidate without an address this stage, and so its duration, includes the system's name
  // lookup.
  std::string tcp_stage;
  // Start of the step being timed, first TCP and then TLS. With an attempt begun at 1000 ms, TCP
  // done at 1040 and TLS running from 1040 to 1100, the log shows 40 ms and then 60 ms.
  int64_t step_started_ms;

  int64_t Elapsed() const { return clock.MonotonicMilliseconds() - step_started_ms; }
  TraceFields Fields(std::string stage, std::optional<int64_t> duration = std::nullopt) const {
    return {.stage = std::move(stage),
            .duration_ms = duration,
            .request_id = request_id,
            .attempt = attempt,
            .family = family};
  }
};

ApiTransfer::MarkObserver TraceMarks(std::shared_ptr<AttemptTrace> trace) {
  return [trace = std::move(trace)](TransferMark mark) {
    switch (mark) {
      case TransferMark::kTcpStarted:
        DiagnosticLog::Record(kArea, "tcp_started", trace->Fields(trace->tcp_stage));
        break;
      case TransferMark::kTcpCompleted:
        DiagnosticLog::Record(kArea, "tcp_completed",
                              trace->Fields(trace->tcp_stage, trace->Elapsed()));
        break;
      case TransferMark::kTlsStarted:
        // Restarts the measurement, so the TLS duration leaves out the TCP time;
        // Connection::Elapsed reads the same field and follows it.
        trace->step_started_ms = trace->clock.MonotonicMilliseconds();
        DiagnosticLog::Record(kArea, "tls_started", trace->Fields(kTlsStage));
        break;
      case TransferMark::kTlsCompleted:
        DiagnosticLog::Record(kArea, "tls_completed", trace->Fields(kTlsStage, trace->Elapsed()));
        break;
      case TransferMark::kOpenCompleted:
        break;
    }
  };
}

}  // namespace

// One resolver run, shared by the connections that wait for it. Resolve fills in the result before
// it completes `done`, so the other fields may only be read after that wait.
struct ResolvedApiConnector::Resolution {
  Completion done;
  std::vector<std::string> addresses;
  std::exception_ptr failure;
};

// One Windows trust check, shared in the same way. It carries no exception: a waiter that finds no
// store carries on with the TLS failure it already had.
struct ResolvedApiConnector::Recovery {
  Completion done;
  // None when Windows did not trust the chain or the check failed.
  std::shared_ptr<X509_STORE> store;
};

// Held by the connector, its connections and the detached tasks, so it may outlive the connector.
// The loop, timers and clock are plain references and must outlive the last of these holders.
struct ResolvedApiConnector::State {
  State(CurlEventLoop& loop, TimerService& timers, const Clock& clock,
        ResolvedApiConnectorSettings settings, ApiAddressResolver resolve,
        ApiCertificateVerifier verify)
      : loop(loop),
        timers(timers),
        clock(clock),
        settings(std::move(settings)),
        resolve(std::move(resolve)),
        verify(std::move(verify)) {}

  CurlEventLoop& loop;
  TimerService& timers;
  const Clock& clock;
  const ResolvedApiConnectorSettings settings;
  const ApiAddressResolver resolve;
  const ApiCertificateVerifier verify;

  // Raised by each Invalidate. Resolve compares it with the value it was started with to tell
  // whether the cache still belongs to its generation.
  int64_t generation = 0;
  // The last resolution (pending or done) and when it began; no start means it is not reused.
  std::shared_ptr<Resolution> cached;
  std::optional<int64_t> cached_since_ms;
  // Set only while a recovery runs; Recover clears it before waking its waiters.
  std::shared_ptr<Recovery> recovery;
  // Survives Invalidate, which drops addresses only. Each walk takes it as its starting trust.
  std::shared_ptr<X509_STORE> trusted_store;
};

// One connection: the walk over the candidates for one request.
struct ResolvedApiConnector::Connection {
  std::shared_ptr<State> state;
  ApiTransferRequest request;
  std::string host;
  int64_t request_id;
  CancelSignal cancel;

  // This and the fields below record how far the walk has come; Open reads them after a failure to
  // log where it stopped.
  int64_t step_started_ms = 0;
  std::string stage = kResolutionStage;
  std::optional<int64_t> attempt = std::nullopt;
  std::optional<std::string> family = std::nullopt;
  // Null until the first attempt begins.
  std::shared_ptr<AttemptTrace> current = nullptr;

  // Before the first attempt this is the time since Open began, afterwards the time in the current
  // TCP or TLS step of the latest attempt.
  int64_t Elapsed() const {
    const int64_t started = current ? current->step_started_ms : step_started_ms;
    return state->clock.MonotonicMilliseconds() - started;
  }

  void ThrowIfCancelled() const {
    if (cancel.fired()) throw ConnectionCancelled();
  }

  QCoro::Task<std::vector<std::string>> Addresses() {
    const std::shared_ptr<Resolution> resolution = ResolvedAddresses(state, request_id);
    try {
      // Another request may share the resolution: only this one stops waiting for it.
      co_await UntilCancelled<void>(kArea, resolution->done.Wait(), cancel);
    } catch (const CancelledError&) {
      throw ConnectionCancelled();
    }
    // Every connection that shares a failed resolution rethrows the same exception.
    if (resolution->failure) std::rethrow_exception(resolution->failure);
    // A copy: the connections sharing the resolution each get the whole list.
    std::vector<std::string> addresses = resolution->addresses;
    co_return addresses;
  }

  // The recovered store, or none; throws when the wait ran out or the connection was cancelled.
  QCoro::Task<std::shared_ptr<X509_STORE>> AwaitRecovery(std::vector<uint8_t> der) {
    // This wait ends after 10 s while the check itself may take 20 s. If the check succeeds after
    // 15 s, this connection has already failed with the timeout, but Recover still stores the
    // result for later ones.
    const std::shared_ptr<Recovery> recovery = RecoverTrust(state, std::move(der), host, request_id);
    try {
      co_await UntilCancelled<void>(
          kArea,
          WithinTimeLimit<void>(state->timers, kTrustRecoveryWait, recovery->done.Wait(), kArea,
                                "The TLS trust recovery timed out."),
          cancel);
    } catch (const CancelledError&) {
      throw ConnectionCancelled();
    }
    std::shared_ptr<X509_STORE> store = recovery->store;
    co_return store;
  }

  // Tries the candidates in order and returns the first transfer that opens. With two addresses,
  // where the first lacks an issuer and a store is recovered, attempts 1 and 2 both go to the
  // first address and attempt 3, if needed, to the second.
  QCoro::Task<std::unique_ptr<ApiTransfer>> Walk() {
    std::vector<std::string> addresses = co_await Addresses();
    DiagnosticLog::Record(kArea, "resolution_completed",
                          {.stage = kResolutionStage,
                           .duration_ms = Elapsed(),
                           .request_id = request_id,
                           .count = static_cast<int64_t>(addresses.size())});
    ThrowIfCancelled();
    std::vector<std::optional<std::string>> candidates(addresses.begin(), addresses.end());
    // No address: the system resolves the host name as part of the connect.
    if (candidates.empty()) candidates.emplace_back(std::nullopt);

    // Starts with an anchor recovered earlier, if there is one, so such a connection needs no new
    // check. A store that another connection recovers during this walk is not picked up here.
    std::shared_ptr<X509_STORE> store = state->trusted_store;
    bool recovery_ran = false;
    std::exception_ptr last_failure;
    int64_t attempts = 0;
    // The header does not advance the index: a retry with new trust has to stay on the same
    // candidate.
    for (size_t index = 0; index < candidates.size();) {
      const std::optional<std::string>& candidate = candidates[index];
      // Counts tries, not addresses, so it runs ahead of the index after a retry.
      attempt = ++attempts;
      family = candidate ? ApiAddressFamily(*candidate) : "system";
      const std::string tcp_stage = candidate ? "tcp_connect" : "system_dns_and_tcp";
      // A new trace for each attempt instead of a reset one, because the observer of an earlier
      // transfer may still hold and change its own.
      current = std::make_shared<AttemptTrace>(AttemptTrace{
          state->clock, request_id, *attempt, *family, tcp_stage,
          state->clock.MonotonicMilliseconds()});
      ThrowIfCancelled();
      stage = tcp_stage;

      // A copy, since a later attempt needs the whole request again.
      ApiTransferRequest attempt_request = request;
      attempt_request.address = candidate;
      std::unique_ptr<ApiTransfer> transfer =
          ApiTransfer::Start(state->loop, state->timers, std::move(attempt_request),
                             ApiTrust{state->settings.ca_bundle, store}, TraceMarks(current));
      std::exception_ptr failure;
      {
        // The callback holds a raw pointer, so the subscription must end before the transfer is
        // destroyed or handed to the caller; the inner scope sees to that.
        const CancelSubscription on_cancel = cancel.OnFire([raw = transfer.get()] {
          raw->Abort(std::make_exception_ptr(ConnectionCancelled()));
        });
        try {
          co_await transfer->Opened();
        } catch (...) {
          // Only stored here: co_await is not allowed inside a catch block, and the recovery below
          // has to wait.
          failure = std::current_exception();
        }
      }
      if (!failure) {
        // Opened, but the request may have been cancelled on the same turn.
        ThrowIfCancelled();
        co_return transfer;
      }

      // Any failure past the TCP connect is logged as a TLS failure.
      stage = transfer->stage() == TransferStage::kTcpConnect ? tcp_stage : kTlsStage;
      DiagnosticLog::RecordFailure(kArea, failure, "attempt_failed",
                                   {.stage = stage,
                                    .duration_ms = Elapsed(),
                                    .request_id = request_id,
                                    .attempt = attempt,
                                    .family = family});
      // Taken out before the reset below destroys the transfer it comes from.
      std::optional<std::vector<uint8_t>> captured = transfer->captured_certificate();
      transfer.reset();
      // A cancelled attempt also arrives here as an ordinary failure. The check at the top of the
      // next turn then ends the walk, or, after the last candidate, this failure is rethrown.
      last_failure = failure;

      // Windows is asked only about a missing issuer; any other failure goes straight to the next
      // candidate, as does this one when no verifier was given.
      if (!recovery_ran && state->verify && captured && IsIssuerMissing(failure)) {
        ThrowIfCancelled();
        // A timeout or cancel thrown here leaves the walk at once, without trying the remaining
        // addresses.
        std::shared_ptr<X509_STORE> recovered = co_await AwaitRecovery(std::move(*captured));
        ThrowIfCancelled();
        // One recovery per connection: a second failure moves on.
        recovery_ran = true;
        if (recovered) {
          store = std::move(recovered);
          DiagnosticLog::Record(kArea, "tls_retry_started",
                                {.stage = kTlsStage,
                                 .request_id = request_id,
                                 .attempt = attempt,
                                 .family = family});
          continue;  // the same candidate again, with the new trust
        }
      }
      ++index;
    }
    // The caller sees the failure of the last attempt; earlier ones are only in the log.
    if (last_failure) std::rethrow_exception(last_failure);
    throw TransportFailure(FailureKind::kSocket, "API connection unavailable.");
  }
};

ResolvedApiConnector::ResolvedApiConnector(CurlEventLoop& loop, TimerService& timers,
                                           const Clock& clock,
                                           ResolvedApiConnectorSettings settings,
                                           ApiAddressResolver resolve_addresses,
                                           ApiCertificateVerifier verify_certificate) {
  // The origin has to be parsed before `settings` is moved into the state below.
  const std::optional<ApiOrigin> origin = ParseApiOrigin(settings.base_origin);
  if (!origin || origin->scheme != "https") throw StateError("Invalid API origin.");
  if (!resolve_addresses) throw StateError("The API address resolver is missing.");
  origin_ = *origin;
  state_ = std::make_shared<State>(loop, timers, clock, std::move(settings),
                                   std::move(resolve_addresses), std::move(verify_certificate));
}

ResolvedApiConnector::~ResolvedApiConnector() = default;

QCoro::Task<std::unique_ptr<ApiTransfer>> ResolvedApiConnector::Open(ApiTransferRequest request,
                                                                     int64_t request_id,
                                                                     CancelSignal cancel) {
  // The request must not name an address, because Walk fills that in for each attempt. A refused
  // request throws before anything is logged and leaves the cache as it is.
  const std::optional<ApiOrigin> origin = ParseApiOrigin(request.url);
  if (!origin || *origin != origin_ || request.address) throw ApiException::TransportUnsupported();

  Connection connection{state_, std::move(request), origin->host, request_id, std::move(cancel)};
  connection.step_started_ms = state_->clock.MonotonicMilliseconds();
  DiagnosticLog::Record(kArea, "connection_started",
                        {.stage = kResolutionStage,
                         .request_id = request_id,
                         .connection_id = request_id});
  std::exception_ptr failure;
  try {
    co_return co_await connection.Walk();
  } catch (...) {
    failure = std::current_exception();
  }
  DiagnosticLog::RecordFailure(kArea, failure, "connection_failed",
                               {.stage = connection.stage,
                                .duration_ms = connection.Elapsed(),
                                .request_id = request_id,
                                .attempt = connection.attempt,
                                .family = connection.family});
  // Any failed walk, a cancelled one included, drops the cached addresses, so the next request
  // resolves again. It goes through the connection's own pointer, as the connector may be gone
  // after the wait.
  Invalidate(*connection.state);
  std::rethrow_exception(failure);
}

void ResolvedApiConnector::InvalidateBootstrapCache() { Invalidate(*state_); }

// Only unlinks the resolution: one still running is kept alive by its task and its waiters and
// completes for them as usual.
void ResolvedApiConnector::Invalidate(State& state) {
  ++state.generation;
  state.cached.reset();
  state.cached_since_ms.reset();
}

std::shared_ptr<X509_STORE> ResolvedApiConnector::trusted_store() const {
  return state_->trusted_store;
}

int64_t ResolvedApiConnector::resolver_generation() const { return state_->generation; }

// Returns the cached resolution, finished or pending, while it is less than 30 s old. One begun at
// 5000 ms is reused up to 34999 ms; at 35000 ms a new one starts.
std::shared_ptr<ResolvedApiConnector::Resolution> ResolvedApiConnector::ResolvedAddresses(
    const std::shared_ptr<State>& state, int64_t request_id) {
  const int64_t now = state->clock.MonotonicMilliseconds();
  if (state->cached && state->cached_since_ms &&
      now - *state->cached_since_ms <
          std::chrono::duration_cast<std::chrono::milliseconds>(kAddressCacheLifetime).count()) {
    DiagnosticLog::Record(kArea, "resolver_cache_hit",
                          {.stage = kNativeResolutionStage, .request_id = request_id});
    return state->cached;
  }
  auto resolution = std::make_shared<Resolution>();
  // The 30 s count from the start of the resolution; concurrent connections share it meanwhile.
  state->cached = resolution;
  state->cached_since_ms = now;
  // Both cache fields must be set by now. A QCoro task runs at once up to its first wait, so a
  // resolver that answers or fails immediately has to find its own entry to clear.
  Detach(kArea, Resolve(state, resolution, state->generation, request_id));
  return resolution;
}

// Keeps its failures in the resolution instead of letting them out, and completes `done` on both
// paths, so waiters are woken either way.
QCoro::Task<> ResolvedApiConnector::Resolve(std::shared_ptr<State> state,
                                            std::shared_ptr<Resolution> resolution,
                                            int64_t generation, int64_t request_id) {
  const int64_t started = state->clock.MonotonicMilliseconds();
  DiagnosticLog::Record(kArea, "native_resolution_started",
                        {.stage = kNativeResolutionStage, .request_id = request_id});
  try {
    const std::vector<std::string> entries =
        co_await WithinTimeLimit(state->timers, kNativeResolutionLimit, CallResolver(state->resolve),
                                 kArea, "The API address resolution timed out.");
    if (entries.size() > kMaxApiAddresses) throw FormatError("Invalid API address list.");
    // An empty answer is handed to the connections waiting for it but not kept: the next
    // connection asks again.
    if (entries.empty() && state->generation == generation && state->cached == resolution) {
      state->cached_since_ms.reset();
    }
    // A list that fails this check throws into the handler below and counts as a failed
    // resolution.
    resolution->addresses = CheckApiAddressList(entries);
    DiagnosticLog::Record(kArea, "native_resolution_completed",
                          {.stage = kNativeResolutionStage,
                           .duration_ms = state->clock.MonotonicMilliseconds() - started,
                           .request_id = request_id,
                           .count = static_cast<int64_t>(resolution->addresses.size())});
  } catch (...) {
    DiagnosticLog::RecordFailure(kArea, std::current_exception(), "native_resolution_failed",
                                 {.stage = kNativeResolutionStage,
                                  .duration_ms = state->clock.MonotonicMilliseconds() - started,
                                  .request_id = request_id});
    // Waiters get the translated ApiException; the original error goes to the log only.
    resolution->failure =
        std::make_exception_ptr(ApiException::FromResolverFailure(std::current_exception()));
    // A late failure of an older generation leaves the new generation's cache alone.
    if (state->generation == generation) Invalidate(*state);
  }
  // Last, because a resumed waiter reads the result and may open a new connection, which must find
  // the cache already settled.
  resolution->done.Complete();
}

// A connection that joins a running recovery gets the answer for the certificate that started it;
// its own `der` and `host` are not used.
std::shared_ptr<ResolvedApiConnector::Recovery> ResolvedApiConnector::RecoverTrust(
    const std::shared_ptr<State>& state, std::vector<uint8_t> der, std::string host,
    int64_t request_id) {
  // Concurrent connections share the recovery that runs.
  if (state->recovery) return state->recovery;
  auto recovery = std::make_shared<Recovery>();
  // Set before Recover starts: if that finished at once, a later assignment would leave a finished
  // recovery here for every later caller to join.
  state->recovery = recovery;
  Detach(kArea, Recover(state, recovery, std::move(der), std::move(host), request_id));
  return recovery;
}

QCoro::Task<> ResolvedApiConnector::Recover(std::shared_ptr<State> state,
                                            std::shared_ptr<Recovery> recovery,
                                            std::vector<uint8_t> der, std::string host,
                                            int64_t request_id) {
  const int64_t started = state->clock.MonotonicMilliseconds();
  DiagnosticLog::Record(kArea, "windows_trust_started",
                        {.stage = kWindowsTrustStage, .request_id = request_id});
  try {
    const std::optional<std::vector<uint8_t>> anchor = co_await WithinTimeLimit(
        state->timers, kTrustVerificationLimit,
        CallVerifier(state->verify, std::move(der), std::move(host)), kArea,
        "The Windows trust check timed out.");
    // A refusal by Windows is a normal outcome, not an error: the store stays empty and the
    // waiters move on.
    if (!anchor) {
      DiagnosticLog::Record(kArea, "windows_trust_rejected",
                            {.stage = kWindowsTrustStage,
                             .duration_ms = state->clock.MonotonicMilliseconds() - started,
                             .request_id = request_id});
    } else {
      if (anchor->empty() || anchor->size() > kMaxCapturedCertificateBytes) {
        throw FormatError("Invalid Windows trust anchor.");
      }
      // May throw. The shared store is replaced only after this succeeds, so a failed build leaves
      // an earlier one in use.
      recovery->store = BuildTrustStore(state->settings.ca_bundle, *anchor);
      // Kept for every later connection of the client, also when the connection that asked
      // stopped waiting.
      state->trusted_store = recovery->store;
      DiagnosticLog::Record(kArea, "windows_trust_completed",
                            {.stage = kWindowsTrustStage,
                             .duration_ms = state->clock.MonotonicMilliseconds() - started,
                             .request_id = request_id});
    }
  } catch (...) {
    recovery->store.reset();
    DiagnosticLog::RecordFailure(kArea, std::current_exception(), "windows_trust_failed",
                                 {.stage = kWindowsTrustStage,
                                  .duration_ms = state->clock.MonotonicMilliseconds() - started,
                                  .request_id = request_id});
  }
  // Cleared before the waiters wake, so that a connection failing after this point starts a new
  // check instead of joining a finished one.
  if (state->recovery == recovery) state->recovery.reset();
  recovery->done.Complete();
}

std::shared_ptr<X509_STORE> BuildTrustStore(const std::filesystem::path& ca_bundle,
                                            const std::vector<uint8_t>& anchor_der) {
  // d2i_X509 moves this pointer past the bytes it parsed, which the check below relies on.
  const unsigned char* cursor = anchor_der.data();
  std::unique_ptr<X509, decltype(&X509_free)> anchor(
      d2i_X509(nullptr, &cursor, static_cast<long>(anchor_der.size())), X509_free);
  // Trailing bytes are refused too: a 1000-byte certificate in a 1200-byte buffer leaves the
  // cursor 200 bytes short of the end.
  if (!anchor || cursor != anchor_der.data() + anchor_der.size()) {
    throw FormatError("Invalid Windows trust anchor.");
  }
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store || X509_STORE_load_file(store.get(), ca_bundle.c_str()) != 1) {
    throw StateError("The built-in root certificates could not be read.");
  }
  // The store takes its own reference to the certificate, so `anchor` can be freed on return.
  if (X509_STORE_add_cert(store.get(), anchor.get()) != 1) {
    throw StateError("The trust anchor could not be added.");
  }
  // The anchor Windows found is trusted as it is, also when it is not a self-signed root.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

}  // namespace kivovpn::app
