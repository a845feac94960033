// Faults the local account service plays on chosen routes, so the client's handling of a broken
// service can be driven with real TLS: a different status, headers or body, a reply held before
// its headers, a body that stalls, lies about its length, or comes in chunks.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kivovpn::account_service {

struct RouteFault {
  std::optional<int> status = std::nullopt;
  // Set on the reply, replacing a header of the same name.
  std::vector<std::pair<std::string, std::string>> headers = {};
  // Raw bytes sent instead of the operation's body (any size, any encoding).
  std::optional<std::string> body = std::nullopt;
  // Held this long before the headers; the service's stop releases every hold.
  std::optional<std::chrono::milliseconds> delay_before_headers = std::nullopt;
  // The body stops after this many bytes and the reply stays open until the service stops.
  std::optional<size_t> stall_after_bytes = std::nullopt;
  // The Content-Length sent; fewer bytes than declared end with the connection closed.
  std::optional<size_t> declared_length = std::nullopt;
  bool chunked = false;
  // How many matching requests it applies to.
  int times = 1;
  // Left out of the reply (the operation's Cache-Control, say).
  std::vector<std::string> removed_headers = {};
  // The operation does not run (the state stays as it was): the reply is the fault's status and
  // body alone, as a service that refused the request would send.
  bool instead_of_operation = false;
  // Held before its headers, the operation done, until AccountService::ReleaseHeld (or the
  // service's stop): a reply the test lets go when it has seen what the wait looks like.
  bool held_until_released = false;
};

// Faults by method and path (the path as sent, without its query; "*" matches every path).
class RouteFaults {
 public:
  void Add(std::string method, std::string path, RouteFault fault);
  void Clear();
  // The fault for this request, counted as used; nothing when none applies.
  std::optional<RouteFault> Take(const std::string& method, const std::string& path);

 private:
  struct Entry {
    std::string method;
    std::string path;
    RouteFault fault;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace kivovpn::account_service
