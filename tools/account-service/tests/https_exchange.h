// One HTTPS exchange with the local account service through libcurl, as a client would make it:
// the service name in the URL for SNI and verification, the connection pinned to 127.0.0.1, the
// service's authority as the only trust.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

namespace kivovpn::account_service::testing {

struct HttpsRequest {
  std::string method = "GET";
  std::string path = {};
  std::string body = {};
  std::string token = {};  // sent as a bearer when not empty
};

struct HttpsReply {
  int curl_code = 0;
  long status = 0;
  std::vector<std::string> header_lines;
  std::string body;

  // The value of the first header of that name (without case), or empty.
  std::string Header(const std::string& name) const;
};

struct ExchangeProgress {
  std::atomic<bool> headers_seen{false};
  std::atomic<size_t> body_bytes{0};
};

HttpsReply Exchange(int port, const std::string& authority_pem, const HttpsRequest& request,
                    ExchangeProgress* progress = nullptr);

}  // namespace kivovpn::account_service::testing
