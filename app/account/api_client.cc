/*
 * Carries one HTTP request to the account service from checked arguments to a status, a body text
 * or a JSON object. Request traces the outcome around Exchange, which opens a transfer through the
 * connector, waits for the headers and hands the transfer to an ApiResponse; the body readers then
 * continue on that response. Open and headers share one WaitGuard and the body gets another, but
 * both measure the budget from the request's start time, which the response carries. The
 * constructor picks the connector once, by comparing origins.
 */
#include "app/account/api_client.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <span>
#include <system_error>
#include <utility>

#include "app/account/api_exception.h"
#include "app/account/api_origin.h"
#include "app/account/api_reply_body.h"
#include "app/account/api_request_rules.h"
#include "app/account/api_trace_request_counter.h"
#include "app/account/cached_windows_update_manifests.h"
#include "app/account/direct_api_connector.h"
#include "app/account/resolved_api_connection.h"
#include "app/account/windows_tls_trust.h"
#include "app/bridges/wireguard_bridge.h"
#include "app/model/report/diagnostics_failure.h"
#include "app/runtime/diagnostic_log.h"

namespace kivovpn::app {
namespace {

constexpr std::string_view kArea = "api_request";

std::string WithoutTrailingSlash(std::string uri) {
  while (!uri.empty() && uri.back() == '/') uri.pop_back();
  return uri;
}

// Rethrows to look at the type: only a DiagnosticsFailure with the cancelled code counts, so a
// DiagnosticsFailure with another code is traced as an ordinary failure.
bool IsCancellation(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const DiagnosticsFailure& cancelled) {
    return cancelled.code() == kDiagnosticCancelled;
  } catch (...) {
    return false;
  }
}

std::exception_ptr CancelledFailure() {
  return std::make_exception_ptr(DiagnosticsFailure(kDiagnosticCancelled));
}

std::exception_ptr TimeoutFailure() {
  return std::make_exception_ptr(ApiException::RequestTimeout());
}

// One wait of a request (its open and headers, or its body) against the rest of the budget and
// the user's cancellation: either ends the wait by aborting the transfer (or, while opening,
// by firing the connector's signal) with the failure the request then throws.
class WaitGuard {
 public:
  WaitGuard(TimerService& timers, std::chrono::milliseconds remaining,
            std::optional<DiagnosticRequestCancellation> cancellation)
      : timers_(timers), cancellation_(std::move(cancellation)), state_(std::make_shared<State>()) {
    // The callbacks hold the state weakly: the destructor cancels the timer but leaves the
    // cancellation's callback in place, which then finds no state and does nothing. While a
    // callback runs, its locked pointer keeps the state alive, even if aborting resumes the
    // request and destroys the guard.
    const std::weak_ptr<State> weak = state_;
    timer_ = timers_.SingleShot(remaining, [weak] {
      if (const auto state = weak.lock()) state->End(TimeoutFailure());
    });
    if (cancellation_) {
      cancellation_->SetOnCancel([weak] {
        if (const auto state = weak.lock()) state->End(CancelledFailure());
      });
    }
  }
  ~WaitGuard() { timers_.Cancel(timer_); }
  WaitGuard(const WaitGuard&) = delete;
  WaitGuard& operator=(const WaitGuard&) = delete;

  // The transfer the budget and the cancellation abort from now on.
  void Watch(ApiTransfer& transfer) {
    // The wait may have ended before there was a transfer to abort; the stored reason is then
    // applied at once, so a late transfer cannot run on unwatched.
    state_->transfer = &transfer;
    if (state_->ended) transfer.Abort(state_->ended);
  }
  void Unwatch() { state_->transfer = nullptr; }
  CancelSignal signal() const { return state_->signal; }
  // Why the wait was ended, if it was.
  std::exception_ptr ended() const { return state_->ended; }

 private:
  struct State {
    CancelSignal signal;
    ApiTransfer* transfer = nullptr;
    std::exception_ptr ended;

    void End(std::exception_ptr why) {
      // The first reason wins: a cancel that arrives after the timeout changes nothing, and the
      // transfer is aborted at most once from here.
      if (ended) return;
      // Stored before the abort and the signal, so code they resume already finds the reason in
      // ended().
      ended = std::move(why);
      if (transfer != nullptr) transfer->Abort(ended);
      signal.Fire();
    }
  };

  TimerService& timers_;
  std::optional<DiagnosticRequestCancellation> cancellation_;
  std::shared_ptr<State> state_;
  TimerId timer_ = 0;
};

}  // namespace

ApiClient::ApiClient(ApiClientSettings settings, ChannelClient& channels, TimerService& timers,
                     const Clock& clock)
    : settings_(std::move(settings)), channels_(channels), timers_(timers), clock_(clock) {
  // Built before the early return below, so both kinds of connection get the manifest cache. The
  // callback captures this, which holds because the client owns the cache and cannot be copied.
  update_manifests_ = std::make_unique<CachedWindowsUpdateManifests>(
      clock_, [this](WindowsUpdateManifestRequest request) {
        return SendWindowsUpdateManifestRequest(std::move(request));
      });
  // Trimmed before it is parsed and before it is copied into the connector's settings, so both see
  // the same text that Exchange prefixes to paths.
  settings_.base_uri = WithoutTrailingSlash(settings_.base_uri);
  const std::optional<ApiOrigin> base = ParseApiOrigin(settings_.base_uri);
  const std::optional<ApiOrigin> builtin = ParseApiOrigin(settings_.builtin_origin);
  if (!base || !builtin || *base != *builtin) {
    // A service set by hand is reached by its name, as any HTTP client would.
    connector_ = std::make_unique<DirectApiConnector>(loop_, timers_, settings_.ca_bundle);
    return;
  }
  // The connector's callbacks keep raw pointers to these two objects. They are declared before
  // connector_ in the class, so they are destroyed after it; keep that order.
  wireguard_ = std::make_unique<WireGuardBridge>(channels_);
  windows_trust_ = std::make_unique<WindowsTlsTrust>(channels_, builtin->host);
  auto resolved = std::make_unique<ResolvedApiConnector>(
      loop_, timers_, clock_,
      ResolvedApiConnectorSettings{.base_origin = settings_.base_uri,
                                   .ca_bundle = settings_.ca_bundle},
      [bridge = wireguard_.get()] { return bridge->ResolveApiAddresses(); },
      [trust = windows_trust_.get()](std::vector<uint8_t> der, std::string host) {
        return trust->VerifyApiCertificate(std::move(der), std::move(host));
      });
  // Taken before the move below empties the local pointer. It stays null on the direct route,
  // which makes InvalidateBootstrapCache a no-op there.
  resolved_ = resolved.get();
  connector_ = std::move(resolved);
}

// Defined here because the header only forward-declares types held in unique_ptr, and deleting
// them needs their full definitions.
ApiClient::~ApiClient() = default;

void ApiClient::InvalidateBootstrapCache() {
  if (resolved_ != nullptr) resolved_->InvalidateBootstrapCache();
}

// Uses the monotonic clock, so changing the system time does not stretch or cut the budget. A
// request started at 1,000 ms and asked at 15,000 ms has 1,000 + 20,000 - 15,000 = 6,000 ms left;
// at 21,000 ms nothing is left and this throws.
std::chrono::milliseconds ApiClient::Remaining(int64_t started_ms) const {
  const int64_t left =
      started_ms +
      std::chrono::duration_cast<std::chrono::milliseconds>(kApiRequestBudget).count() -
      clock_.MonotonicMilliseconds();
  if (left <= 0) throw ApiException::RequestTimeout();
  return std::chrono::milliseconds(left);
}

// Clamped at zero, so a trace never shows a negative duration.
int64_t ApiClient::Since(int64_t started_ms) const {
  return std::max<int64_t>(0, clock_.MonotonicMilliseconds() - started_ms);
}

QCoro::Task<std::unique_ptr<ApiResponse>> ApiClient::Request(std::string method, std::string path) {
  return Request(std::move(method), std::move(path), ApiRequestOptions());
}

QCoro::Task<std::string> ApiClient::ReadResponseBody(ApiResponse& response) {
  return ReadBody(response, std::nullopt);
}

QCoro::Task<Json> ApiClient::ReadJsonObject(ApiResponse& response) {
  return ReadJsonObject(response, std::nullopt);
}

QCoro::Task<std::unique_ptr<ApiResponse>> ApiClient::Request(std::string method, std::string path,
                                                             ApiRequestOptions options) {
  const int64_t request_id = ApiTraceRequestCounter::Shared().Next();
  const int64_t started_ms = clock_.MonotonicMilliseconds();
  // The path is classified here, before it is moved into Exchange.
  DiagnosticLog::Record(
      kArea, "started",
      {.code = std::string(ApiRequestKindOf(path)), .stage = "request", .request_id = request_id});
  // The failure is carried out of the handler so that tracing and rethrowing happen after it; the
  // caller receives the same exception object.
  std::exception_ptr failure;
  try {
    std::unique_ptr<ApiResponse> response = co_await Exchange(
        std::move(method), std::move(path), std::move(options), request_id, started_ms);
    DiagnosticLog::Record(kArea, "headers_completed",
                          {.stage = "response_headers",
                           .duration_ms = Since(started_ms),
                           .http_status = response->status(),
                           .request_id = request_id});
    co_return response;
  } catch (...) {
    failure = std::current_exception();
  }
  // A user's cancel gets its own event and is not recorded as a failure.
  if (IsCancellation(failure)) {
    DiagnosticLog::Record(kArea, "cancelled",
                          {.code = kDiagnosticCancelled,
                           .stage = "request",
                           .duration_ms = Since(started_ms),
                           .request_id = request_id});
  } else {
    DiagnosticLog::RecordFailure(
        kArea, failure, "failed",
        {.stage = "request", .duration_ms = Since(started_ms), .request_id = request_id});
  }
  std::rethrow_exception(failure);
}

QCoro::Task<std::unique_ptr<ApiResponse>> ApiClient::Exchange(std::string method, std::string path,
                                                              ApiRequestOptions options,
                                                              int64_t request_id,
                                                              int64_t started_ms) {
  // Runs before the argument checks, so a request that is already cancelled fails as cancelled
  // even if its method or path is invalid.
  if (options.cancellation) options.cancellation->Check();
  if (method != "GET" && method != "POST" && method != "DELETE") {
    throw FormatError("Invalid API request method.");
  }
  // Refused here rather than handed to the URL parser, which would fold or cut it.
  if (!IsSendableRequestPath(path)) throw FormatError("Invalid API request path.");

  ApiTransferRequest request{.method = std::move(method), .url = settings_.base_uri + path};
  request.headers.push_back("Content-Type: application/json; charset=utf-8");
  request.headers.push_back("Cache-Control: " + options.cache_control);
  if (options.if_none_match) request.headers.push_back("If-None-Match: " + *options.if_none_match);
  if (options.token) {
    // Refused here, before any connection: libcurl would put a line break on the wire.
    const std::string_view text(reinterpret_cast<const char*>(options.token->data()),
                                options.token->size());
    if (!IsSendableToken(text)) throw FormatError("Invalid bearer token.");
    // The token travels in its own field and is not formatted into the plain header strings above.
    request.token = std::move(options.token);
  }
  // At most one body is sent: body comes before body_bytes, and body_bytes before secret_body.
  // With none of them set, the request's body stays as it was initialised.
  if (options.body) {
    const std::string text = options.body->dump();
    request.body = platform::SecretBytes(text.begin(), text.end());
  } else if (options.body_bytes) {
    request.body = platform::SecretBytes(std::span<const uint8_t>(*options.body_bytes));
  } else if (options.secret_body) {
    request.body = std::move(*options.secret_body);
  }

  DiagnosticLog::Record(kArea, "open_started",
                        {.stage = "open_connection", .request_id = request_id});
  // Covers opening and headers together with what is left of the budget. Remaining throws here if
  // nothing is left, before the connector is asked.
  WaitGuard guard(timers_, Remaining(started_ms), options.cancellation);
  std::unique_ptr<ApiTransfer> transfer;
  std::exception_ptr failure;
  try {
    // The connector gives up as soon as the signal fires (aborting its attempt and tracing the
    // connection's end), so the request fails after what it traced.
    transfer = co_await connector_->Open(std::move(request), request_id, guard.signal());
  } catch (...) {
    failure = std::current_exception();
  }
  // Thrown outside the handlers: GCC 12 mishandles a throw from a handler in a coroutine.
  if (failure) std::rethrow_exception(guard.ended() ? guard.ended() : failure);
  guard.Watch(*transfer);
  // Catches a cancel that came while the connection was being opened, before a send is traced.
  if (options.cancellation) options.cancellation->Check();
  DiagnosticLog::Record(
      kArea, "open_completed",
      {.stage = "open_connection", .duration_ms = Since(started_ms), .request_id = request_id});

  DiagnosticLog::Record(kArea, "send_started", {.stage = "send_request", .request_id = request_id});
  ApiResponseHead head;
  try {
    head = co_await transfer->Headers();
  } catch (...) {
    failure = guard.ended() ? guard.ended() : std::current_exception();
  }
  if (failure) {
    // Aborted with the same failure that is thrown, whether the guard ended the wait or the
    // transfer failed by itself.
    transfer->Abort(failure);
    std::rethrow_exception(failure);
  }
  // The response takes the transfer over and may be destroyed before this guard, so the guard must
  // drop its pointer first. ReadBody puts its own guard on the transfer.
  guard.Unwatch();
  auto response =
      std::make_unique<ApiResponse>(std::move(transfer), std::move(head), request_id, started_ms);
  DiagnosticLog::Record(kArea, "response_received",
                        {.stage = "response_headers",
                         .duration_ms = Since(started_ms),
                         .http_status = response->status(),
                         .request_id = request_id});

  const int status = response->status();
  // A 201 returns with its body unread. A 304 returns only when allowed; otherwise it goes on
  // below like a 404 and ends as an ApiException.
  if ((status >= 200 && status <= 299) || (status == 304 && options.allow_not_modified)) {
    co_return response;
  }
  // The error body is read under the same budget, size limit and cancellation as any other, so a
  // failure while reading it is thrown in place of the service's error.
  const std::string text = co_await ReadBody(*response, options.cancellation);
  const std::optional<std::string> retry_after = response->Header("retry-after");
  // HTTP lets Retry-After be a date, which can only be measured against UTC, hence not the
  // monotonic clock used elsewhere here.
  const UtcInstant now{std::chrono::microseconds(clock_.UtcMicroseconds())};
  // The view points into retry_after, which must stay alive until the exception is built.
  throw ApiException::FromResponse(
      text, now, retry_after ? std::optional<std::string_view>(*retry_after) : std::nullopt,
      status);
}

QCoro::Task<std::string> ApiClient::ReadResponseBody(
    ApiResponse& response, std::optional<DiagnosticRequestCancellation> cancellation) {
  co_return co_await ReadBody(response, std::move(cancellation));
}

QCoro::Task<std::string> ApiClient::ReadBody(
    ApiResponse& response, std::optional<DiagnosticRequestCancellation> cancellation) {
  const int64_t request_id = response.request_id();
  // Used for the traced duration only; the budget below still counts from the request's start.
  const int64_t body_started_ms = clock_.MonotonicMilliseconds();
  DiagnosticLog::Record(kArea, "body_started",
                        {.stage = "read_response", .request_id = request_id});
  std::exception_ptr failure;
  try {
    if (response.body_taken()) throw StateError("The reply's body was already read.");
    // Marked before the checks and the wait, so a read that fails also uses up the body and a
    // second attempt gets the StateError.
    response.MarkBodyTaken();
    // An oversized reply is refused from its declared length, without waiting for the data. A
    // length equal to kMaxReplyBodyBytes passes and one byte more does not; without the header,
    // only the transfer's own limit below applies.
    if (const std::optional<std::string> length = response.Header("content-length")) {
      // libcurl refused a malformed length before the headers ended; a number past uint64 is
      // too large all the same.
      uint64_t declared = 0;
      const auto [end, error] =
          std::from_chars(length->data(), length->data() + length->size(), declared);
      if (error == std::errc::result_out_of_range ||
          (error == std::errc() && declared > kMaxReplyBodyBytes)) {
        throw ApiException::ResponseTooLarge();
      }
    }
    if (cancellation) cancellation->Check();
    // The body gets what opening and headers left over: if they and the caller's pause took 12 s
    // of the 20 s, 8 s remain. A caller that waits too long before reading gets the timeout here.
    WaitGuard guard(timers_, Remaining(response.started_ms()), cancellation);
    guard.Watch(response.transfer());
    std::vector<uint8_t> bytes;
    std::exception_ptr wait_failure;
    bool too_large = false;
    try {
      bytes = co_await response.transfer().Body();
    } catch (const ResponseTooLarge&) {
      // Translated outside the handler from the transfer's exception type to the ApiException that
      // the declared-length check also throws.
      too_large = true;
    } catch (...) {
      wait_failure = guard.ended() ? guard.ended() : std::current_exception();
    }
    if (too_large) throw ApiException::ResponseTooLarge();
    if (wait_failure) std::rethrow_exception(wait_failure);
    guard.Unwatch();
    std::string text(bytes.begin(), bytes.end());
    // Checked on the whole body, after the last chunk, so a character split between chunks is not
    // mistaken for bad text.
    RequireUtf8Text(text);
    DiagnosticLog::Record(kArea, "body_completed",
                          {.stage = "read_response",
                           .duration_ms = Since(body_started_ms),
                           .request_id = request_id,
                           .bytes = static_cast<int64_t>(text.size())});
    co_return text;
  } catch (...) {
    failure = std::current_exception();
  }
  // Every failure above ends the transfer, including a second read, a refused length and text that
  // is not UTF-8. A cancel is traced as "body_failed" here, unlike in Request.
  response.transfer().Abort(failure);
  DiagnosticLog::RecordFailure(
      kArea, failure, "body_failed",
      {.stage = "read_response", .duration_ms = Since(body_started_ms), .request_id = request_id});
  std::rethrow_exception(failure);
}

QCoro::Task<Json> ApiClient::ReadJsonObject(
    ApiResponse& response, std::optional<DiagnosticRequestCancellation> cancellation) {
  // Outside the try below, so a failed read is traced by ReadBody alone and no JSON event follows
  // it.
  const std::string text = co_await ReadBody(response, std::move(cancellation));
  // Started after the body has arrived, so the traced duration is decoding time only.
  const int64_t started_ms = clock_.MonotonicMilliseconds();
  DiagnosticLog::Record(kArea, "json_started",
                        {.stage = "decode_response", .request_id = response.request_id()});
  std::exception_ptr failure;
  try {
    Json object = ReadReplyJsonObject(text);
    DiagnosticLog::Record(kArea, "json_completed",
                          {.stage = "decode_response",
                           .duration_ms = Since(started_ms),
                           .request_id = response.request_id()});
    co_return object;
  } catch (...) {
    failure = std::current_exception();
  }
  DiagnosticLog::RecordFailure(kArea, failure, "json_failed",
                               {.stage = "decode_response",
                                .duration_ms = Since(started_ms),
                                .request_id = response.request_id()});
  std::rethrow_exception(failure);
}

}  // namespace kivovpn::app
