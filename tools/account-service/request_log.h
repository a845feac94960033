// Every request the local account service received, as it came: tests read the headers a client
// sent; the program prints a redacted line per request.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kivovpn::account_service {

struct LoggedRequest {
  std::string method;
  std::string target;  // raw, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int status = 0;

  // The header's value, or empty; names compare without case.
  std::string Header(const std::string& name) const;
  // One console line: method, target and status, the header names with the Authorization value
  // and the body left out (tokens, passwords and keys travel there).
  std::string RedactedLine() const;
};

class RequestLog {
 public:
  void Add(LoggedRequest request);
  std::vector<LoggedRequest> Entries() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LoggedRequest> entries_;
};

}  // namespace kivovpn::account_service
