#include "tools/account-service/request_log.h"

#include "windows/runner/platform/core/ascii_case.h"

namespace kivovpn::account_service {

std::string LoggedRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (platform::EqualsIgnoringCase(key, name)) return value;
  }
  return {};
}

std::string LoggedRequest::RedactedLine() const {
  std::string line = method + " " + target + " -> " + std::to_string(status) + " [";
  bool first = true;
  for (const auto& [key, value] : headers) {
    line += (first ? "" : ", ") + key;
    if (platform::EqualsIgnoringCase(key, "Authorization")) line += ": (redacted)";
    first = false;
  }
  line += "] body: " + std::to_string(body.size()) + " bytes";
  return line;
}

void RequestLog::Add(LoggedRequest request) {
  const std::lock_guard lock(mutex_);
  entries_.push_back(std::move(request));
}

std::vector<LoggedRequest> RequestLog::Entries() const {
  const std::lock_guard lock(mutex_);
  return entries_;
}

void RequestLog::Clear() {
  const std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace kivovpn::account_service
