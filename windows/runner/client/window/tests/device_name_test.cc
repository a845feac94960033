/*
 * Checks the whole string DeviceName builds from each system description, including the fallback
 * to plain "Linux" when the name is empty or the query fails.
 */
#include "windows/runner/client/window/device_name.h"

#include <gtest/gtest.h>

#include "windows/runner/platform/core/fakes/os_info_fake.h"

namespace kivovpn::client {
namespace {

TEST(DeviceName, NamesTheShortVersionAndTheSystem) {
  struct Case {
    platform::OsDescription description;
    bool fails;
    std::string_view expected;
  };
  // An empty version leaves no trailing space; an empty name drops the version too, so "12"
  // vanishes in the third row.
  const Case cases[] = {
      {{"Debian GNU/Linux", "12", "6.1.0-18-amd64", "x86_64"}, false,
       "KivoVPN 1.0.17 -- Debian GNU/Linux 12"},
      {{"Arch Linux", "", "6.9.1-arch1", "x86_64"}, false, "KivoVPN 1.0.17 -- Arch Linux"},
      {{"", "12", "6.1.0", "x86_64"}, false, "KivoVPN 1.0.17 -- Linux"},
      {{}, true, "KivoVPN 1.0.17 -- Linux"},
  };
  for (const Case& c : cases) {
    platform::FakeOsInfo os(c.description);
    os.SetFails(c.fails);
    EXPECT_EQ(DeviceName(os), c.expected);
  }
}

}  // namespace
}  // namespace kivovpn::client
