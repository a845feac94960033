// The addresses of the product's web presence: the account portal's pages (on the web-app host)
// and the web site's (on the web-site host), all https on the default port. The hosts are
// machine settings (see common/account_service/web_host_names.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "windows/runner/platform/core/system_paths.h"

namespace kivovpn::app {

struct BrandHosts {
  std::string web_app;
  std::string web_site;
};

class BrandConfig {
 public:
  explicit BrandConfig(BrandHosts hosts) : hosts_(std::move(hosts)) {}
  // The hosts this machine names, or the built-in ones.
  static BrandConfig FromMachine(const platform::SystemPaths& paths);

  const std::string& portal_dashboard() const { return Portal().dashboard; }
  const std::string& portal_register() const { return Portal().register_page; }
  // The browser sign-in's authorization page.
  const std::string& portal_windows_connect() const { return Portal().windows_connect; }
  const std::string& portal_verify_email() const { return Portal().verify_email; }

  // "https://<web site>/<locale>/" and ".../support" for a language code.
  std::string Website(std::string_view language_code) const;
  std::string Support(std::string_view language_code) const;
  // The code in lower case when the site has that language ("fr", "en", "es", "de", "nl"), else
  // "fr".
  static std::string WebsiteLocale(std::string_view language_code);

 private:
  struct PortalAddresses {
    std::string dashboard;
    std::string register_page;
    std::string windows_connect;
    std::string verify_email;
  };
  // Built once, on first use.
  const PortalAddresses& Portal() const;

  BrandHosts hosts_;
  mutable std::optional<PortalAddresses> portal_;
};

}  // namespace kivovpn::app
