/*
 * Opens one address with libcurl, follows its redirects and reports the final page. Connections to
 * the portal's host on port 443 go to a local port instead, while the URL, the Host header and the
 * certificate check keep the portal's name. Each visit has a handle of its own, so no connection
 * or cookie carries over to the next.
 */
#include "app/account/testing/portal_browser.h"

#include <curl/curl.h>

#include <memory>

namespace kivovpn::app::testing {
namespace {

// libcurl aborts the transfer when the callback returns fewer bytes than it was given.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

BrowserVisit VisitAsBrowser(const std::string& url, const std::string& portal_host, int portal_port,
                            const std::string& authority_pem) {
  BrowserVisit visit;
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(),
                                                                 &curl_easy_cleanup);
  CURL* handle = easy.get();
  const std::string pin = portal_host + ":443:127.0.0.1:" + std::to_string(portal_port);
  curl_slist* pins = curl_slist_append(nullptr, pin.c_str());
  curl_blob authority{const_cast<char*>(authority_pem.data()), authority_pem.size(),
                      CURL_BLOB_COPY};
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_CONNECT_TO, pins);
  curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &authority);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // An empty proxy overrides the proxy environment variables.
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &visit.body);
  visit.curl_code = curl_easy_perform(handle);
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &visit.status);
  curl_easy_getinfo(handle, CURLINFO_REDIRECT_COUNT, &visit.redirects);
  char* last = nullptr;
  curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &last);
  // The address belongs to the handle, so it is copied before the handle is cleaned up.
  if (last != nullptr) visit.last_url = last;
  curl_slist_free_all(pins);
  return visit;
}

}  // namespace kivovpn::app::testing
