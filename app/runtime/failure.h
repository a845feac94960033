// The failures the application module raises and catches. One base class carries the kind, so
// the trace log can map any caught failure to a stable code without knowing every class.
// Messages never carry a secret: they are fixed texts or the desktop client's own error texts.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "windows/runner/common/codec/typed_value.h"

namespace kivovpn::app {

enum class FailureKind {
  kApi,                    // an account-service call failed (status and code)
  kBrowserAuth,            // the browser sign-in failed
  kTls,                    // the TLS handshake or session failed
  kSocket,                 // a socket failed
  kTimeout,                // a request ran out of time
  kHttpTransport,          // the HTTP exchange broke
  kMissingChannelHandler,  // a channel call found no handler on the desktop client's side
  kChannelError,           // a channel call came back with the error triple
  kFormat,                 // malformed data: a failed parse or decode
  kType,                   // a value of the wrong type
  kStorage,                // a file-system failure or a bare OS error
  kState,                  // a programming error: an operation in the wrong state
  kDiagnostics,            // the diagnostics road failed
  kUnexpected,
};

class AppFailure : public std::exception {
 public:
  AppFailure(FailureKind kind, std::string message)
      : kind_(kind), message_(std::move(message)) {}

  FailureKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  FailureKind kind_;
  std::string message_;
};

// A failure of the account service or the browser sign-in (kinds kApi and kBrowserAuth) that
// names its own diagnostic code; the browser sign-in has no Windows error or HTTP status.
class StructuredFailure : public AppFailure {
 public:
  StructuredFailure(FailureKind kind, std::string message, std::string diagnostic_failure_code,
                    std::optional<int64_t> diagnostic_windows_error = std::nullopt,
                    std::optional<int64_t> diagnostic_http_status = std::nullopt)
      : AppFailure(kind, std::move(message)),
        diagnostic_failure_code_(std::move(diagnostic_failure_code)),
        diagnostic_windows_error_(diagnostic_windows_error),
        diagnostic_http_status_(diagnostic_http_status) {}

  const std::string& diagnostic_failure_code() const noexcept { return diagnostic_failure_code_; }
  std::optional<int64_t> diagnostic_windows_error() const noexcept {
    return diagnostic_windows_error_;
  }
  std::optional<int64_t> diagnostic_http_status() const noexcept { return diagnostic_http_status_; }

 private:
  std::string diagnostic_failure_code_;
  std::optional<int64_t> diagnostic_windows_error_;
  std::optional<int64_t> diagnostic_http_status_;
};

// A failure of the road under an HTTP exchange (kinds kTls, kSocket, kTimeout and
// kHttpTransport), with the OS error beneath it when there is one. The TLS library's and the OS
// error's texts are what the trace classifies a TLS failure by.
class TransportFailure : public AppFailure {
 public:
  TransportFailure(FailureKind kind, std::string message,
                   std::optional<int64_t> os_error = std::nullopt,
                   std::string os_error_message = {})
      : AppFailure(kind, std::move(message)),
        os_error_(os_error),
        os_error_message_(std::move(os_error_message)) {}

  std::optional<int64_t> os_error() const noexcept { return os_error_; }
  // Empty when there is no OS error.
  const std::string& os_error_message() const noexcept { return os_error_message_; }

 private:
  std::optional<int64_t> os_error_;
  std::string os_error_message_;
};

// The error triple of a channel call, as the desktop client sent it (an unreadable reply is the
// triple "invalid_reply").
class ChannelError : public AppFailure {
 public:
  ChannelError(std::string code, std::string message, codec::TypedValue details = {})
      : AppFailure(FailureKind::kChannelError, std::move(message)),
        code_(std::move(code)),
        details_(std::move(details)) {}

  const std::string& code() const noexcept { return code_; }
  // Null when the reply carried none.
  const codec::TypedValue& details() const noexcept { return details_; }

 private:
  std::string code_;
  codec::TypedValue details_;
};

class MissingChannelHandler : public AppFailure {
 public:
  MissingChannelHandler(std::string channel, std::string method)
      : AppFailure(FailureKind::kMissingChannelHandler,
                   "No handler for " + method + " on " + channel + "."),
        channel_(std::move(channel)),
        method_(std::move(method)) {}

  const std::string& channel() const noexcept { return channel_; }
  const std::string& method() const noexcept { return method_; }

 private:
  std::string channel_;
  std::string method_;
};

class FormatError : public AppFailure {
 public:
  explicit FormatError(std::string message) : AppFailure(FailureKind::kFormat, std::move(message)) {}
};

class TypeError : public AppFailure {
 public:
  explicit TypeError(std::string message) : AppFailure(FailureKind::kType, std::move(message)) {}
};

class StateError : public AppFailure {
 public:
  explicit StateError(std::string message) : AppFailure(FailureKind::kState, std::move(message)) {}
};

// A file-system failure or a bare OS error, with the OS error's code when there is one: the
// Win32 code the platform layer reports (std::system_error, which carries an errno, is traced
// as a storage failure too).
class StorageFailure : public AppFailure {
 public:
  StorageFailure(std::string message, std::optional<int> os_error)
      : AppFailure(FailureKind::kStorage, std::move(message)), os_error_(os_error) {}

  std::optional<int> os_error() const noexcept { return os_error_; }

 private:
  std::optional<int> os_error_;
};

}  // namespace kivovpn::app
