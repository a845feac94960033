/*
 * Pins the addresses BrandConfig builds from a portal host and a web site host. Portal addresses
 * append a fixed path, while web site addresses first pass the language code through
 * WebsiteLocale, whose result becomes the first path segment. The last test takes the hosts from
 * FromMachine instead of naming them.
 */
#include "app/account/brand_config.h"

#include <gtest/gtest.h>

#include "windows/runner/common/account_service/web_host_names.h"
#include "windows/runner/platform/core/testing/temp_root.h"

namespace kivovpn::app {
namespace {

TEST(BrandConfig, PortalAndWebSiteAddresses) {
  const BrandConfig config(BrandHosts{"portal.lab.test", "site.lab.test"});
  EXPECT_EQ(config.portal_dashboard(), "https://portal.lab.test/dashboard");
  EXPECT_EQ(config.portal_register(), "https://portal.lab.test/register");
  EXPECT_EQ(config.portal_windows_connect(), "https://portal.lab.test/desktop/connect");
  EXPECT_EQ(config.portal_verify_email(), "https://portal.lab.test/verify-email");
  EXPECT_EQ(config.Website("en"), "https://site.lab.test/en/");
  EXPECT_EQ(config.Support("nl"), "https://site.lab.test/nl/support");
  // Arabic is not among the site's locales, so the path falls back to fr.
  EXPECT_EQ(config.Support("ar"), "https://site.lab.test/fr/support");
}

TEST(BrandConfig, WebsiteLocale) {
  // A code must match one of the five locales whole, with case ignored: DE gives de, but en-GB and
  // d give fr, because neither a longer tag nor a bare prefix counts.
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {"fr", "fr"}, {"en", "en"}, {"es", "es"},    {"de", "de"}, {"nl", "nl"},    {"DE", "de"},
      {"Nl", "nl"}, {"it", "fr"}, {"pt-BR", "fr"}, {"", "fr"},   {"en-GB", "fr"}, {"d", "fr"},
  };
  for (const auto& [code, locale] : kCases) {
    EXPECT_EQ(BrandConfig::WebsiteLocale(code), locale) << code;
  }
}

TEST(BrandConfig, FromAMachineWithoutSettingsUsesTheBuiltInHosts) {
  platform::TempRoot root;
  const BrandConfig config = BrandConfig::FromMachine(root.paths());
  EXPECT_EQ(config.portal_windows_connect(),
            "https://" + std::string(common::kDefaultWebAppHostName) + "/desktop/connect");
  EXPECT_EQ(config.Website("fr"),
            "https://" + std::string(common::kDefaultWebSiteHostName) + "/fr/");
}

}  // namespace
}  // namespace kivovpn::app
