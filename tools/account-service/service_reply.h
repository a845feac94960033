// A request to the local account service and its reply, free of HTTP.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kivovpn::account_service {

using Json = nlohmann::ordered_json;

struct ServiceRequest {
  std::string method;
  std::vector<std::string> segments;  // the path's segments, percent-decoded one by one
  std::string bearer_token;           // empty without an Authorization bearer
  std::string body;
  std::string query = {};  // raw, after the "?"
  std::optional<std::string> if_none_match = std::nullopt;
};

struct ServiceReply {
  int status = 200;
  std::optional<Json> body;  // none: an empty body
  bool no_store = false;
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::optional<std::string> html = std::nullopt;  // a page instead of JSON
  std::optional<std::string> file = std::nullopt;  // bytes of a download instead of JSON
};

}  // namespace kivovpn::account_service
