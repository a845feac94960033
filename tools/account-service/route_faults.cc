#include "tools/account-service/route_faults.h"

#include <algorithm>

namespace kivovpn::account_service {

void RouteFaults::Add(std::string method, std::string path, RouteFault fault) {
  const std::lock_guard lock(mutex_);
  entries_.push_back({std::move(method), std::move(path), std::move(fault)});
}

void RouteFaults::Clear() {
  const std::lock_guard lock(mutex_);
  entries_.clear();
}

std::optional<RouteFault> RouteFaults::Take(const std::string& method, const std::string& path) {
  const std::lock_guard lock(mutex_);
  const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
    return entry.method == method && (entry.path == "*" || entry.path == path);
  });
  if (found == entries_.end()) return std::nullopt;
  RouteFault fault = found->fault;
  if (--found->fault.times <= 0) entries_.erase(found);
  return fault;
}

}  // namespace kivovpn::account_service
