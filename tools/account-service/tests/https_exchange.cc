/*
 * Runs one HTTP/1.1 request over TLS and gathers the answer in an HttpsReply. Exchange() sets up a
 * fresh curl handle, then blocks in curl_easy_perform while the two callbacks fill the reply
 * through a Received that lives on its stack. A caller's ExchangeProgress is updated along the
 * way, so another thread can follow the transfer through its atomics; the reply itself is ready
 * only on return.
 */
#include "tools/account-service/tests/https_exchange.h"

#include <curl/curl.h>

#include <memory>

#include "windows/runner/platform/core/ascii_case.h"

namespace kivovpn::account_service::testing {
namespace {

struct Received {
  HttpsReply* reply;
  ExchangeProgress* progress;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* received = static_cast<Received*>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty()) received->reply->header_lines.push_back(line);
  // The blank line that ends a header block is empty once CR and LF are gone.
  if (line.empty() && received->progress) received->progress->headers_seen = true;
  // Returning any other count makes curl abort the transfer.
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* received = static_cast<Received*>(user);
  received->reply->body.append(data, size * count);
  if (received->progress) received->progress->body_bytes = received->reply->body.size();
  return size * count;
}

}  // namespace

std::string HttpsReply::Header(const std::string& name) const {
  for (const std::string& line : header_lines) {
    const size_t colon = line.find(':');
    // The status line is stored too; HTTP/1.1 200 OK has no colon and is skipped here. Only the
    // first colon splits, so a URL in Location stays whole.
    if (colon == std::string::npos || !platform::EqualsIgnoringCase(line.substr(0, colon), name)) {
      continue;
    }
    const size_t value = line.find_first_not_of(' ', colon + 1);
    return value == std::string::npos ? std::string() : line.substr(value);
  }
  return {};
}

HttpsReply Exchange(int port, const std::string& authority_pem, const HttpsRequest& request,
                    ExchangeProgress* progress) {
  HttpsReply reply;
  Received received{&reply, progress};
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(),
                                                                 &curl_easy_cleanup);
  const std::string origin = "api.kivo.test:" + std::to_string(port);
  const std::string url = "https://" + origin + request.path;
  const std::string pin = origin + ":127.0.0.1:" + std::to_string(port);
  curl_slist* pins = curl_slist_append(nullptr, pin.c_str());
  curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-store");
  // A name without a value removes the header; otherwise curl may wait for 100 Continue before
  // sending a larger body.
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  const std::string authorization = "Authorization: Bearer " + request.token;
  if (!request.token.empty()) headers = curl_slist_append(headers, authorization.c_str());

  curl_blob authority{const_cast<char*>(authority_pem.data()), authority_pem.size(),
                      CURL_BLOB_COPY};
  CURL* handle = easy.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_CONNECT_TO, pins);
  curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &authority);
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "POST") {
    // curl keeps only the pointer, so the body must stay unchanged until curl_easy_perform
    // returns.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &received);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &received);
  reply.curl_code = curl_easy_perform(handle);
  // Without a response the status is 0, and curl_code tells why.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
  // The handle refers to both lists without copying them, so they are freed only after the
  // transfer.
  curl_slist_free_all(headers);
  curl_slist_free_all(pins);
  return reply;
}

}  // namespace kivovpn::account_service::testing
