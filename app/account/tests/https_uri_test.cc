/*
 * Pins down which texts the parser takes as an HTTPS address and the one form it gives them. A
 * table pairs each input with its normalized text or with a refusal, and a second test reads the
 * parsed parts and compares whole values.
 */
#include "app/account/https_uri.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kivovpn::app {
namespace {

TEST(HttpsUri, AcceptsOnlyPlainHttpsAddresses) {
  // In the accepted texts the scheme and host become lower case and a port that is 443 or empty is
  // dropped, while the path, the query and their percent escapes stay as written. A missing path
  // is not filled in with a slash, and a question mark with nothing after it is kept. Port 65535
  // passes, while 0 and 65536 are refused.
  const struct {
    std::string text;
    std::optional<std::string> normalized;  // none: refused
  } kCases[] = {
      {"https://updates.example/KivoVPN.zip", "https://updates.example/KivoVPN.zip"},
      {"HTTPS://Updates.EXAMPLE:443/a/b.exe?x=1&y=%2F",
       "https://updates.example/a/b.exe?x=1&y=%2F"},
      {"https://updates.example:8443/a.zip", "https://updates.example:8443/a.zip"},
      {"https://updates.example:/a.zip", "https://updates.example/a.zip"},
      {"https://[fd00::1]:8443/a.zip", "https://[fd00::1]:8443/a.zip"},
      {"https://127.0.0.1/a.zip?", "https://127.0.0.1/a.zip?"},
      {"https://updates.example", "https://updates.example"},
      {"http://updates.example/a.zip", std::nullopt},
      {"https:/updates.example/a.zip", std::nullopt},
      {"https:///a.zip", std::nullopt},
      {"https://:443/a.zip", std::nullopt},
      {"https://user@updates.example/a.zip", std::nullopt},
      {"https://updates.example/a.zip#top", std::nullopt},
      {"https://updates.example/a.zip#", std::nullopt},
      {"https://updates.example:0/a.zip", std::nullopt},
      {"https://updates.example:65536/a.zip", std::nullopt},
      {"https://updates.example:65535/a.zip", "https://updates.example:65535/a.zip"},
      {"https://updates.example:1x/a.zip", std::nullopt},
      {"https://updates.example/a b.zip", std::nullopt},
      {"https://updates.example/a%2.zip", std::nullopt},
      {"https://updates.example/a%", std::nullopt},
      {"https://updates.example/a%zz.zip", std::nullopt},
      {"https://updates.example/\xC3\xA9.zip", std::nullopt},
      {"https://upd<ates.example/a.zip", std::nullopt},
      {"https://updates.example/a[1].zip", std::nullopt},
      {"https://[fd00::1%25eth0]/a.zip", std::nullopt},
      {"https://[fd00::1/a.zip", std::nullopt},
      {"https://updates.example/a.zip\t", std::nullopt},
  };
  for (const auto& c : kCases) {
    const std::optional<HttpsUri> uri = ParseHttpsUri(c.text);
    // Stops on a mismatch, so past this line c.normalized has a value exactly when uri has one.
    ASSERT_EQ(uri.has_value(), c.normalized.has_value()) << c.text;
    if (uri) {
      EXPECT_EQ(uri->Text(), *c.normalized) << c.text;
    }
  }
}

TEST(HttpsUri, SplitsHostPortPathAndQuery) {
  // The first question mark ends the path; the second is part of the query, which gives a=b?c.
  const std::optional<HttpsUri> uri = ParseHttpsUri("https://Host.Example:8443/Dir/File.MSI?a=b?c");
  ASSERT_TRUE(uri.has_value());
  EXPECT_EQ(uri->host, "host.example");
  EXPECT_EQ(uri->port, 8443);
  EXPECT_EQ(uri->path, "/Dir/File.MSI");
  EXPECT_EQ(uri->query, "a=b?c");
  EXPECT_EQ(ParseHttpsUri("https://host.example:443/Dir/File.MSI?a=b?c")->port, 443);
  // Comparison sees the normalized form: host case and an explicit 443 make no difference, but the
  // case of the path does.
  EXPECT_EQ(*ParseHttpsUri("https://host.example/x"), *ParseHttpsUri("HTTPS://HOST.example:443/x"));
  EXPECT_NE(*ParseHttpsUri("https://host.example/x"), *ParseHttpsUri("https://host.example/X"));
}

}  // namespace
}  // namespace kivovpn::app
