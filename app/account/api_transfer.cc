#include "app/account/api_transfer.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <charconv>
#include <cstring>
#include <system_error>

#include "app/account/api_request_rules.h"
#include "app/account/tls_failure_text.h"
#include "app/runtime/loop_post.h"
#include "windows/runner/platform/core/ascii_case.h"
#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/platform/network/stream_socket.h"

namespace kivovpn::app {
namespace {

// libcurl's own limits only back ours up: the step timers and the request's budget (virtual in
// tests) always end an attempt first.
constexpr long kBackstopConnectMs = 60000;
constexpr long kBackstopTotalMs = 120000;

// Where the verify callback finds its attempt: each attempt gets an SSL_CTX of its own.
int AttemptIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

bool IsSendableHeaderLine(std::string_view line) {
  if (line.find(':') == std::string_view::npos || line.front() == ':') return false;
  for (const char c : line) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

struct UrlParts {
  std::string host;  // as in the URL: an IPv6 literal keeps its brackets
  std::string port;
};

UrlParts SplitUrl(const std::string& url) {
  CURLU* parsed = curl_url();
  UrlParts parts;
  char* host = nullptr;
  char* port = nullptr;
  const bool ok = parsed != nullptr &&
                  curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                  curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                  curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
  if (ok) {
    parts.host = host;
    parts.port = port;
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(parsed);
  if (!ok) throw FormatError("Invalid request URL.");
  return parts;
}

// Marks the time spent inside a libcurl callback, where the handle may not be removed.
class CallbackScope {
 public:
  explicit CallbackScope(int& depth) : depth_(depth) { ++depth_; }
  ~CallbackScope() { --depth_; }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  int& depth_;
};

}  // namespace

std::optional<std::string> ApiResponseHead::Header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

std::unique_ptr<ApiTransfer> ApiTransfer::Start(CurlEventLoop& loop, TimerService& timers,
                                                ApiTransferRequest request, ApiTrust trust,
                                                MarkObserver marks) {
  if (request.token &&
      !IsSendableToken(std::string_view(reinterpret_cast<const char*>(request.token->data()),
                                        request.token->size()))) {
    throw FormatError("Invalid bearer token.");
  }
  for (const std::string& line : request.headers) {
    if (!IsSendableHeaderLine(line)) throw FormatError("Invalid request header.");
  }
  if (request.address && !platform::ParseIpAddress(*request.address)) {
    throw FormatError("Invalid API address.");
  }
  std::unique_ptr<ApiTransfer> transfer(
      new ApiTransfer(loop, timers, std::move(request), std::move(trust), std::move(marks)));
  transfer->Configure();
  ApiTransfer* self = transfer.get();
  // The TCP step's limit counts from the start: for the host name it covers the system's name
  // resolution too, which comes before the socket.
  transfer->StartStepTimer(kTcpConnectLimit, "The TCP connect timed out.");
  if (!loop.Add(transfer->easy_, [self, alive = std::weak_ptr<int>(self->alive_)](
                                     CURLcode result) {
        if (!alive.expired()) self->Finish(result);
      })) {
    throw StateError("The transfer could not start.");
  }
  transfer->added_ = true;
  return transfer;
}

ApiTransfer::ApiTransfer(CurlEventLoop& loop, TimerService& timers, ApiTransferRequest request,
                         ApiTrust trust, MarkObserver marks)
    : loop_(loop),
      timers_(timers),
      request_(std::move(request)),
      trust_(std::move(trust)),
      marks_(std::move(marks)),
      error_text_(CURL_ERROR_SIZE + 1, '\0') {}

ApiTransfer::~ApiTransfer() {
  StopStepTimer();
  RemoveFromLoop();
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  // curl_slist_append copied the Authorization line: its copy is wiped like ours.
  for (curl_slist* item = header_list_; item != nullptr; item = item->next) {
    platform::WipeBytes({reinterpret_cast<uint8_t*>(item->data), std::strlen(item->data)});
  }
  curl_slist_free_all(header_list_);
  // A wait its caller gave up on (a request raced with its cancellation) still ends, with a
  // failure, instead of hanging on a transfer that is gone.
  head_or_end_.Complete();
  end_.Complete();
}

void ApiTransfer::Configure() {
  const UrlParts url = SplitUrl(request_.url);
  host_ = url.host;
  if (host_.size() > 2 && host_.front() == '[') host_ = host_.substr(1, host_.size() - 2);

  easy_ = curl_easy_init();
  if (easy_ == nullptr) throw StateError("libcurl could not make a transfer.");
  CURL* e = easy_;
  const auto set = [e](CURLoption option, auto value) {
    if (curl_easy_setopt(e, option, value) != CURLE_OK) {
      throw StateError("libcurl refused a transfer option.");
    }
  };
  set(CURLOPT_URL, request_.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // An empty proxy and "*" for no proxy: otherwise libcurl reads the proxy variables.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  set(CURLOPT_NOSIGNAL, 1L);
  // Every attempt walks the candidates afresh and sees the current trust: nothing is reused.
  set(CURLOPT_FORBID_REUSE, 1L);
  set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
  if (trust_.store) {
    // The callback installs the client's store. libcurl sets up the bundle's store after that
    // callback, from the multi handle's cache: a cached store would replace the installed one, and
    // the installed one (with its anchor) would be cached for attempts without it.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
  } else {
    set(CURLOPT_CAINFO, trust_.ca_bundle.c_str());
  }
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_CONNECTTIMEOUT_MS, kBackstopConnectMs);
  set(CURLOPT_TIMEOUT_MS, kBackstopTotalMs);
  set(CURLOPT_ERRORBUFFER, error_text_.data());

  if (request_.address) {
    const bool v6 = request_.address->find(':') != std::string::npos;
    const std::string target = url.host + ":" + url.port + ":" + (v6 ? "[" : "") +
                               *request_.address + (v6 ? "]" : "") + ":" + url.port;
    // Not CURLOPT_RESOLVE: that fills the multi handle's shared DNS cache, which concurrent
    // requests to other candidates would then read. libcurl keeps the list's pointer.
    connect_to_.reset(curl_slist_append(nullptr, target.c_str()));
    if (!connect_to_) throw StateError("libcurl could not keep the pinned address.");
    set(CURLOPT_CONNECT_TO, connect_to_.get());
  }

  header_list_ = curl_slist_append(header_list_, "Expect:");
  for (const std::string& line : request_.headers) {
    header_list_ = curl_slist_append(header_list_, line.c_str());
  }
  if (request_.token) {
    constexpr std::string_view kPrefix = "Authorization: Bearer ";
    platform::SecretBytes line(kPrefix.begin(), kPrefix.end());
    line.insert(line.end(), request_.token->begin(), request_.token->end());
    line.push_back(0);
    header_list_ = curl_slist_append(header_list_, reinterpret_cast<const char*>(line.data()));
  }
  if (header_list_ == nullptr) throw StateError("libcurl could not keep the request headers.");
  set(CURLOPT_HTTPHEADER, header_list_);

  if (request_.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (request_.method == "POST" || request_.method == "DELETE") {
    if (request_.method == "DELETE") set(CURLOPT_CUSTOMREQUEST, "DELETE");
    if (request_.body || request_.method == "POST") {
      static const char kEmpty[] = "";
      set(CURLOPT_POSTFIELDSIZE_LARGE,
          static_cast<curl_off_t>(request_.body ? request_.body->size() : 0));
      set(CURLOPT_POSTFIELDS, request_.body ? reinterpret_cast<const char*>(request_.body->data())
                                            : kEmpty);
    }
  } else {
    throw StateError("Unsupported request method.");
  }

  set(CURLOPT_OPENSOCKETFUNCTION, &ApiTransfer::OnOpenSocket);
  set(CURLOPT_OPENSOCKETDATA, this);
  set(CURLOPT_SSL_CTX_FUNCTION, &ApiTransfer::OnSslContext);
  set(CURLOPT_SSL_CTX_DATA, this);
  set(CURLOPT_PREREQFUNCTION, &ApiTransfer::OnPrerequest);
  set(CURLOPT_PREREQDATA, this);
  set(CURLOPT_HEADERFUNCTION, &ApiTransfer::OnHeader);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &ApiTransfer::OnBody);
  set(CURLOPT_WRITEDATA, this);
}

void ApiTransfer::Mark(TransferMark mark) {
  if (!marks_) return;
  try {
    marks_(mark);
  } catch (...) {
    DiagnosticLog::RecordFailure("api_transport", std::current_exception(), "observer_failed");
  }
}

curl_socket_t ApiTransfer::OnOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address) {
  auto* transfer = static_cast<ApiTransfer*>(self);
  const CallbackScope scope(transfer->in_callback_);
  if (purpose != CURLSOCKTYPE_IPCXN || transfer->aborting_) return CURL_SOCKET_BAD;
  // The host name may give two families, each with its socket: the attempt starts once.
  if (!transfer->tcp_started_) {
    transfer->tcp_started_ = true;
    transfer->Mark(TransferMark::kTcpStarted);
    if (transfer->aborting_) return CURL_SOCKET_BAD;
  }
  const platform::OpenedStreamSocket opened =
      platform::OpenStreamSocket(address->family, address->socktype, address->protocol);
  if (opened.descriptor < 0) transfer->socket_error_ = opened.error;
  return opened.descriptor < 0 ? CURL_SOCKET_BAD : opened.descriptor;
}

CURLcode ApiTransfer::OnSslContext(CURL*, void* ssl_context, void* self) {
  auto* transfer = static_cast<ApiTransfer*>(self);
  const CallbackScope scope(transfer->in_callback_);
  auto* context = static_cast<SSL_CTX*>(ssl_context);
  if (transfer->aborting_) return CURLE_ABORTED_BY_CALLBACK;
  transfer->StopStepTimer();
  transfer->stage_ = TransferStage::kTlsHandshake;
  transfer->StartStepTimer(kTlsHandshakeLimit, "The TLS handshake timed out.");
  transfer->Mark(TransferMark::kTcpCompleted);
  transfer->Mark(TransferMark::kTlsStarted);
  if (transfer->aborting_) return CURLE_ABORTED_BY_CALLBACK;

  // The name is checked in the handshake, so a wrong one fails like any other verify error.
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context);
  const bool checked = platform::ParseIpAddress(transfer->host_)
                           ? X509_VERIFY_PARAM_set1_ip_asc(param, transfer->host_.c_str()) == 1
                           : X509_VERIFY_PARAM_set1_host(param, transfer->host_.c_str(),
                                                         transfer->host_.size()) == 1;
  if (!checked) return CURLE_SSL_CONNECT_ERROR;
  if (transfer->trust_.store) SSL_CTX_set1_cert_store(context, transfer->trust_.store.get());
  if (SSL_CTX_set_ex_data(context, AttemptIndex(), transfer) != 1) return CURLE_SSL_CONNECT_ERROR;
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, &ApiTransfer::OnVerify);
  return CURLE_OK;
}

int ApiTransfer::OnVerify(int preverified, X509_STORE_CTX* store_context) {
  if (preverified == 1) return 1;
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store_context, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* transfer = ssl != nullptr ? static_cast<ApiTransfer*>(SSL_CTX_get_ex_data(
                                        SSL_get_SSL_CTX(ssl), AttemptIndex()))
                                  : nullptr;
  if (transfer == nullptr) return 0;
  if (!transfer->verify_error_) transfer->verify_error_ = X509_STORE_CTX_get_error(store_context);
  X509* certificate = X509_STORE_CTX_get_current_cert(store_context);
  if (!transfer->captured_ && certificate != nullptr) {
    const int length = i2d_X509(certificate, nullptr);
    if (length >= 1 && static_cast<size_t>(length) <= kMaxCapturedCertificateBytes) {
      std::vector<uint8_t> der(static_cast<size_t>(length));
      uint8_t* out = der.data();
      if (i2d_X509(certificate, &out) == length) transfer->captured_ = std::move(der);
    }
  }
  return 0;
}

int ApiTransfer::OnPrerequest(void* self, char*, char*, int, int) {
  auto* transfer = static_cast<ApiTransfer*>(self);
  const CallbackScope scope(transfer->in_callback_);
  // The last moment before a request byte leaves: a cancelled exchange sends nothing.
  if (transfer->aborting_) return CURL_PREREQFUNC_ABORT;
  transfer->StopStepTimer();
  transfer->stage_ = TransferStage::kExchange;
  transfer->Mark(TransferMark::kTlsCompleted);
  transfer->Mark(TransferMark::kOpenCompleted);
  if (transfer->aborting_) return CURL_PREREQFUNC_ABORT;
  transfer->opened_ = true;
  transfer->opened_or_end_.Complete();
  return CURL_PREREQFUNC_OK;
}

size_t ApiTransfer::OnHeader(char* data, size_t size, size_t count, void* self) {
  auto* transfer = static_cast<ApiTransfer*>(self);
  const CallbackScope scope(transfer->in_callback_);
  const size_t length = size * count;
  if (transfer->aborting_) return 0;
  // Trailer fields of a chunked body come through here too: they are not the reply's headers,
  // and the head the request reads is settled once it ended.
  if (transfer->head_complete_) return length;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 1xx reply) starts the head again.
    transfer->head_ = {};
    transfer->declared_length_.reset();
    const size_t space = line.find(' ');
    int status = 0;
    if (space == std::string_view::npos ||
        std::from_chars(line.data() + space + 1, line.data() + line.size(), status).ec !=
            std::errc()) {
      return 0;
    }
    transfer->head_.status = status;
    return length;
  }
  if (Trim(line).empty()) {
    if (transfer->head_.status < 200) return length;
    transfer->head_complete_ = true;
    transfer->head_or_end_.Complete();
    if (transfer->declared_length_ && *transfer->declared_length_ > kMaxReplyBodyBytes) {
      // Nothing of the body is read; the reader reports it.
      transfer->too_large_ = true;
      return 0;
    }
    return length;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  std::string name = platform::LowerAscii(line.substr(0, colon));
  const std::string_view value = Trim(line.substr(colon + 1));
  if (name == "content-length") {
    uint64_t declared = 0;
    const auto parsed = std::from_chars(value.data(), value.data() + value.size(), declared);
    // A length too long to count is above the limit too.
    transfer->declared_length_ =
        parsed.ec == std::errc::result_out_of_range ? UINT64_MAX : declared;
  }
  transfer->head_.headers.emplace_back(std::move(name), std::string(value));
  return length;
}

size_t ApiTransfer::OnBody(char* data, size_t size, size_t count, void* self) {
  auto* transfer = static_cast<ApiTransfer*>(self);
  const CallbackScope scope(transfer->in_callback_);
  const size_t length = size * count;
  if (transfer->aborting_) return 0;
  // Checked before the bytes are kept: the buffer never grows past the limit.
  if (length > kMaxReplyBodyBytes - transfer->body_.size()) {
    transfer->too_large_ = true;
    return 0;
  }
  transfer->body_.insert(transfer->body_.end(), data, data + length);
  return length;
}

void ApiTransfer::StartStepTimer(std::chrono::milliseconds limit, std::string message) {
  StopStepTimer();
  step_timer_ = timers_.SingleShot(
      limit, [this, alive = std::weak_ptr<int>(alive_), message = std::move(message)] {
        if (alive.expired()) return;
        step_timer_.reset();
        Abort(std::make_exception_ptr(TransportFailure(FailureKind::kTimeout, message)));
      });
}

void ApiTransfer::StopStepTimer() {
  if (step_timer_) timers_.Cancel(*step_timer_);
  step_timer_.reset();
}

void ApiTransfer::RemoveFromLoop() {
  if (!added_) return;
  added_ = false;
  loop_.Remove(easy_);
}

void ApiTransfer::Abort(std::exception_ptr reason) {
  if (ended_) return;
  aborting_ = true;
  failure_ = std::move(reason);
  StopStepTimer();
  if (in_callback_ > 0) {
    // Inside libcurl the handle may not leave: every callback refuses to go on meanwhile.
    PostToLoop([this, alive = std::weak_ptr<int>(alive_)] {
      if (!alive.expired()) RemoveFromLoop();
    });
  } else {
    RemoveFromLoop();
  }
  ended_ = true;
  opened_or_end_.Complete();
  head_or_end_.Complete();
  end_.Complete();
}

void ApiTransfer::Finish(CURLcode result) {
  if (ended_) return;
  StopStepTimer();
  RemoveFromLoop();
  ended_ = true;
  if (too_large_) {
    failure_ = std::make_exception_ptr(ResponseTooLarge());
  } else if (result != CURLE_OK) {
    failure_ = FailureOf(result);
  } else if (!head_complete_) {
    failure_ = std::make_exception_ptr(
        TransportFailure(FailureKind::kHttpTransport, "The reply ended before its headers."));
  }
  opened_or_end_.Complete();
  head_or_end_.Complete();
  end_.Complete();
}

std::exception_ptr ApiTransfer::FailureOf(CURLcode result) const {
  long os_errno = 0;
  curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
  const std::string text = error_text_[0] != '\0' ? std::string(error_text_.data())
                                                  : std::string(curl_easy_strerror(result));
  if (result == CURLE_OPERATION_TIMEDOUT) {
    return std::make_exception_ptr(TransportFailure(FailureKind::kTimeout, text));
  }
  const bool tls_code = result == CURLE_SSL_CONNECT_ERROR ||
                        result == CURLE_PEER_FAILED_VERIFICATION ||
                        result == CURLE_SSL_CACERT_BADFILE || result == CURLE_SSL_CIPHER ||
                        result == CURLE_SSL_ISSUER_ERROR;
  if (stage_ == TransferStage::kTlsHandshake || tls_code) {
    return std::make_exception_ptr(
        TransportFailure(FailureKind::kTls, TlsFailureMessage(verify_error_, text)));
  }
  if (os_errno == 0 && socket_error_ != 0) {
    return std::make_exception_ptr(
        TransportFailure(FailureKind::kSocket, text, socket_error_, "socket creation failed"));
  }
  if (os_errno != 0) {
    const int number = static_cast<int>(os_errno);
    return std::make_exception_ptr(TransportFailure(FailureKind::kSocket, text,
                                                    platform::Win32FromErrno(number),
                                                    std::generic_category().message(number)));
  }
  return std::make_exception_ptr(TransportFailure(
      stage_ == TransferStage::kTcpConnect ? FailureKind::kSocket : FailureKind::kHttpTransport,
      text));
}

QCoro::Task<ApiResponseHead> ApiTransfer::Headers() {
  // The transfer may be dropped before the wait resumes: then only this token is read.
  const std::weak_ptr<int> alive = alive_;
  co_await head_or_end_.Wait();
  if (alive.expired()) throw StateError("The transfer was dropped.");
  // A copy: QCoro moves from an lvalue given to co_return, and the head is read more than once.
  if (head_complete_) {
    ApiResponseHead head = head_;
    co_return head;
  }
  std::rethrow_exception(failure_);
}

QCoro::Task<> ApiTransfer::Opened() {
  const std::weak_ptr<int> alive = alive_;
  co_await opened_or_end_.Wait();
  if (alive.expired()) throw StateError("The transfer was dropped.");
  if (opened_) co_return;
  if (failure_) std::rethrow_exception(failure_);
  throw StateError("The transfer ended before its connection was open.");
}

QCoro::Task<std::vector<uint8_t>> ApiTransfer::Body() {
  const std::weak_ptr<int> alive = alive_;
  co_await end_.Wait();
  if (alive.expired()) throw StateError("The transfer was dropped.");
  if (failure_) std::rethrow_exception(failure_);
  co_return std::move(body_);
}

}  // namespace kivovpn::app
