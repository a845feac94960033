// A browser stand-in for the sign-in's road through the portal: opens an address with libcurl
// and follows its redirects, from the portal's https page to the application's http loopback
// address, as a browser would. Blocking: run it off the UI thread, which serves the loopback.
#pragma once

#include <string>

namespace kivovpn::app::testing {

struct BrowserVisit {
  int curl_code = 0;
  long status = 0;  // of the last page
  long redirects = 0;
  std::string last_url;  // where the redirects ended
  std::string body;      // of the last page
};

// The portal's host is pinned to 127.0.0.1:`portal_port`; only `authority_pem` is trusted for
// https.
BrowserVisit VisitAsBrowser(const std::string& url, const std::string& portal_host, int portal_port,
                            const std::string& authority_pem);

}  // namespace kivovpn::app::testing
