/*
 * Joins https addresses from the two host names read from machine settings. The portal's pages
 * depend on the host alone, so they are built together once and kept, while the web site's
 * addresses are put together on each call because they also vary with the language.
 */
#include "app/account/brand_config.h"

#include "windows/runner/common/account_service/web_host_names.h"
#include "windows/runner/platform/core/ascii_case.h"

namespace kivovpn::app {

BrandConfig BrandConfig::FromMachine(const platform::SystemPaths& paths) {
  return BrandConfig(
      BrandHosts{common::ReadWebAppHostName(paths), common::ReadWebSiteHostName(paths)});
}

const BrandConfig::PortalAddresses& BrandConfig::Portal() const {
  // Nothing here changes hosts_ after construction, so the set kept from the first call stays
  // right for later ones.
  if (!portal_) {
    const std::string base = "https://" + hosts_.web_app;
    portal_ = PortalAddresses{base + "/dashboard", base + "/register", base + "/desktop/connect",
                              base + "/verify-email"};
  }
  return *portal_;
}

// The whole code is compared: "EN" is lowered and gives "en", but "en-US" becomes "en-us", equals
// no entry and gives "fr".
std::string BrandConfig::WebsiteLocale(std::string_view language_code) {
  const std::string lower = platform::LowerAscii(language_code);
  for (const std::string_view offered : {"fr", "en", "es", "de", "nl"}) {
    if (lower == offered) return lower;
  }
  return "fr";
}

std::string BrandConfig::Website(std::string_view language_code) const {
  return "https://" + hosts_.web_site + "/" + WebsiteLocale(language_code) + "/";
}

std::string BrandConfig::Support(std::string_view language_code) const {
  return "https://" + hosts_.web_site + "/" + WebsiteLocale(language_code) + "/support";
}

}  // namespace kivovpn::app
