/*
 * Fetches an update package over HTTPS into a new file with one blocking libcurl transfer on the
 * calling thread. The address is checked first and the options are set next; from there libcurl
 * calls back into the Transfer object. The end of the headers decides whether the file is created,
 * the body pieces are counted and written, and the progress call watches for a stop or the
 * deadline. A failure noted by a callback wins over libcurl's own result code.
 */
#include "windows/runner/client/update/update_download.h"

#include <curl/curl.h>

#include <memory>
#include <span>
#include <string>

#include "windows/runner/client/update/download_url.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/file_replace.h"
#include "windows/runner/platform/files/folder_entries.h"

namespace kivovpn::client {
namespace {

constexpr std::string_view kCodeUrlInvalid = "update_download_url_invalid";
constexpr std::string_view kCodeTimeout = "update_download_timeout";
constexpr std::string_view kCodeNetwork = "update_download_network_error";
constexpr std::string_view kCodeCancelled = "update_cancelled";
constexpr std::string_view kCodeStorage = "update_storage_failed";
constexpr long kHttpOk = 200;

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// The transport's failure as the HTTP client of the system would have reported it.
uint32_t Win32FromCurl(CURLcode code) {
  // Several libcurl codes fold into one number, and whatever is not listed counts as a connection
  // error.
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return kErrorHttpTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
      return kErrorHttpNameNotResolved;
    case CURLE_COULDNT_CONNECT:
      return kErrorHttpCannotConnect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return kErrorHttpSecureFailure;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
      return kErrorHttpInvalidServerResponse;
    case CURLE_OUT_OF_MEMORY:
      return platform::kErrorNotEnoughMemory;
    default:
      return kErrorHttpConnectionError;
  }
}

update::UpdateFailure Failure(std::string_view code, std::string_view stage, uint32_t error = 0) {
  update::UpdateFailure failure;
  failure.Set(code, stage, error);
  return failure;
}

update::UpdateFailure TooLarge() { return Failure("update_download_too_large", "download_size"); }

update::UpdateFailure TransportFailure(std::string_view stage, uint32_t error) {
  // Only the time-out number changes the code: 12002 gives "update_download_timeout", while a
  // refused connection, 12029, gives "update_download_network_error" and is told apart by its
  // number alone.
  return Failure(error == kErrorHttpTimeout ? kCodeTimeout : kCodeNetwork, stage, error);
}

// One transfer's state, shared with libcurl's callbacks on this thread.
class Transfer {
 public:
  // The deadline starts here, before connecting, so it spans the whole transfer: a clock reading
  // of 1000 ms gives a deadline of 301000. The file name is copied, but the folder, flag and clock
  // are held by reference and must outlive the object.
  Transfer(CURL* curl, const platform::HeldFile& folder, std::string_view file_name,
           const std::atomic<bool>& stopping, const platform::Clock& clock)
      : curl_(curl),
        folder_(folder),
        file_name_(file_name),
        stopping_(stopping),
        clock_(clock),
        deadline_(clock.NowMs() + kDownloadDeadlineMs) {}

  // libcurl ends the transfer when the returned count differs from the bytes it passed, which is
  // how the 0 from Header or Body stops it.
  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->Header({data, size * count});
  }
  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->Body(
        {reinterpret_cast<const uint8_t*>(data), size * count});
  }
  // A non-zero return makes libcurl abort. It calls this also while no data moves, so a stop or
  // the deadline is noticed on a silent connection too.
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(self)->Watch() ? 0 : 1;
  }

  bool headers_done() const { return headers_done_; }
  bool failed() const { return !failure_.ok(); }
  const update::UpdateFailure& failure() const { return failure_; }

  // The body has ended: the checks of its end, then the flush.
  update::UpdateFailure Finish() {
    // Catches a stop or a deadline that falls after the last piece; a complete body still fails
    // then.
    if (!Watch()) return failure_;
    if (total_ == 0) return Failure("update_download_empty", "download_empty");
    // Both steps must succeed before the file counts as complete. After a failed flush the close
    // is skipped, so the flush error is the one reported.
    uint32_t error = files_.Flush(file_);
    if (error == platform::kErrorSuccess) error = platform::CloseFile(file_);
    if (error != platform::kErrorSuccess) return Failure(kCodeStorage, "download_flush", error);
    return {};
  }

 private:
  // Ends the transfer (false) once the channel stops or the deadline has passed.
  bool Watch() {
    // The first failure sticks: later calls return false without replacing its code and stage.
    // Below, a stop is tested before the deadline, so it wins when both apply.
    if (!failure_.ok()) return false;
    if (stopping_.load()) {
      failure_.Set(kCodeCancelled, "download_read");
      return false;
    }
    if (clock_.NowMs() >= deadline_) {
      failure_.Set(kCodeTimeout, "download_deadline", platform::kErrorTimeout);
      return false;
    }
    return true;
  }

  size_t Header(std::string_view line) {
    // The blank line ends a header block; interim answers (1xx) are followed by the real one.
    if (line != "\r\n" && line != "\n") return line.size();
    // The status line has been parsed by the time the blank line arrives, so the code belongs to
    // the block that just ended.
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return line.size();
    headers_done_ = true;
    // Redirects are not followed, so a 302 arrives here as the final answer and gets its own code,
    // while a 404, or even a 206, falls under the general HTTP error.
    if (status != kHttpOk) {
      failure_ =
          update::UpdateFailure{status >= 300 && status <= 399 ? "update_download_redirect_rejected"
                                                               : "update_download_http_error",
                                "download_http", 0, static_cast<uint32_t>(status), 0};
      return 0;
    }
    // Creating the file only after a 200 means that a refused answer leaves no file behind.
    if (const uint32_t error = platform::CreateOwnerOnlyFileIn(folder_, file_name_, file_)) {
      failure_.Set(kCodeStorage, "download_create_file", error);
      return 0;
    }
    return line.size();
  }

  size_t Body(std::span<const uint8_t> piece) {
    // Watching here as well lets a fast stream notice a stop at its next piece, without waiting
    // for the progress call.
    if (!file_ || !Watch()) return 0;
    // A body without an announced length is counted as it comes.
    if (piece.size() > kMaxDownloadBytes - total_) {
      failure_ = TooLarge();
      return 0;
    }
    total_ += piece.size();
    size_t written = 0;
    if (const uint32_t error = files_.Write(file_, piece, written)) {
      failure_.Set(kCodeStorage, "download_write", error);
      return 0;
    }
    // A short write without an error code must fail too, or the file would lack bytes that total_
    // already counts.
    if (written != piece.size()) {
      failure_.Set(kCodeStorage, "download_write", platform::kErrorWriteFault);
      return 0;
    }
    return piece.size();
  }

  CURL* curl_;
  const platform::HeldFile& folder_;
  std::string file_name_;
  const std::atomic<bool>& stopping_;
  const platform::Clock& clock_;
  const uint64_t deadline_;
  const platform::FileReplace files_;
  // Empty until a 200 answer has led to a created file; Body refuses data while it is.
  platform::UniqueHandle file_;
  // Never exceeds kMaxDownloadBytes, so the subtraction in Body cannot wrap: at 536870000 bytes
  // another 912 are accepted and 913 are refused.
  uint64_t total_ = 0;
  // Set at the end of the first block that is not interim, whatever its status. The caller uses it
  // to tell a failed body read from an earlier failure.
  bool headers_done_ = false;
  update::UpdateFailure failure_;
};

// Applies every option; false at the first the library refuses.
bool Configure(CURL* curl, CURLU* url, const DownloadSettings& settings, Transfer& transfer) {
  // The low-speed rule takes whole seconds, so 5000 ms becomes 5. A phase time-out below 1000 ms
  // would become 0 and switch that rule off.
  const auto ms = static_cast<long>(kDownloadPhaseTimeoutMs);
  // libcurl keeps plain pointers to `url` and `transfer`, so both must stay alive until the
  // transfer has run. The user agent can be passed through data() only because its view covers a
  // whole, null-terminated literal. OnProgress is called only because NOPROGRESS is set to 0.
  const bool ok =
      // The very parse the address was checked on.
      curl_easy_setopt(curl, CURLOPT_CURLU, url) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_USERAGENT, kUpdaterUserAgent.data()) == CURLE_OK &&
      // No proxy, whatever the environment says; no cookies, netrc or credentials.
      curl_easy_setopt(curl, CURLOPT_PROXY, "") == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_NOPROXY, "*") == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED)) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2) == CURLE_OK &&
      (settings.ca_bundle.empty() ||
       curl_easy_setopt(curl, CURLOPT_CAINFO, settings.ca_bundle.c_str()) == CURLE_OK) &&
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, ms) == CURLE_OK &&
      // Silence for the phase time-out while receiving ends the transfer as timed out.
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, ms / 1000) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(kDownloadPieceBytes)) ==
          CURLE_OK &&
      // An announced length over the limit is refused before any of the body is read.
      curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(kMaxDownloadBytes)) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::OnBody) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  return ok;
}

}  // namespace

update::UpdateFailure DownloadUpdatePackage(std::string_view url, const platform::HeldFile& folder,
                                            std::string_view file_name,
                                            const std::atomic<bool>& stopping,
                                            const DownloadSettings& settings) {
  // The address is judged before the library ever sees it.
  const DownloadUrlCheck target =
      CheckDownloadUrl({reinterpret_cast<const uint8_t*>(url.data()), url.size()});
  if (!target.accepted) return Failure(kCodeUrlInvalid, "download_url", target.error);

  const CurlHandle curl(curl_easy_init());
  if (!curl) return TransportFailure("download_session", platform::kErrorNotEnoughMemory);
  Transfer transfer(curl.get(), folder, file_name, stopping, *settings.clock);
  if (!Configure(curl.get(), target.url.get(), settings, transfer)) {
    return TransportFailure("download_options", platform::kErrorNotSupported);
  }
  // A stop seen here ends the download before anything is sent; from then on the callbacks look
  // for it.
  if (stopping.load()) return Failure(kCodeCancelled, "download_send");

  const CURLcode result = curl_easy_perform(curl.get());
  // This has to come first: a refusal by a callback reaches `result` merely as a write or abort
  // error, so a 404 would otherwise be reported as a network error.
  if (transfer.failed()) return transfer.failure();
  // Here libcurl itself refused the announced length; a body that outgrew the limit while
  // streaming has already returned above.
  if (result == CURLE_FILESIZE_EXCEEDED) return TooLarge();
  if (result != CURLE_OK) {
    const uint32_t error = Win32FromCurl(result);
    // Connecting and the handshake happen while sending; after the headers every failure is a
    // failed read of the body.
    if (transfer.headers_done()) return TransportFailure("download_read", error);
    // The time stays 0 until the TLS handshake is done. A refused connection therefore reports
    // "download_send", and a connection lost while waiting for the answer reports
    // "download_receive".
    curl_off_t secured_at = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_APPCONNECT_TIME_T, &secured_at);
    return TransportFailure(secured_at == 0 ? "download_send" : "download_receive", error);
  }
  // Success without a finished final header block means that no file was opened, so there is
  // nothing to flush.
  if (!transfer.headers_done()) {
    return TransportFailure("download_receive", kErrorHttpInvalidServerResponse);
  }
  return transfer.Finish();
}

}  // namespace kivovpn::client
