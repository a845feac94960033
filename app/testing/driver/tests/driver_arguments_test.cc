/*
 * Checks how the driver's settings are merged from a command line and a variable lookup. A map
 * stands in for the environment, so each case controls both sources. The same lookup serves a full
 * command line and a bare one, and two last calls give no socket and must throw.
 */
#include "app/testing/driver/driver_arguments.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivovpn::app::driver {
namespace {

// The command line wins over the environment, value by value; the socket is needed from one.
TEST(DriverArguments, TheCommandLineWinsAndTheEnvironmentFillsIn) {
  const std::map<std::string, std::string> environment = {
      {kDriverVariable, "/run/env.socket"},
      {kAccountOriginVariable, "https://localhost:9"},
      {kCaBundleVariable, "/env/roots.pem"}};
  // Null marks an unset variable. The returned pointer refers to the map's own string, so the map
  // must outlive each read.
  const VariableLookup lookup = [&](const char* name) -> const char* {
    const auto found = environment.find(name);
    return found == environment.end() ? nullptr : found->second.c_str();
  };

  // No account origin is given here, so that value alone comes from the lookup; the unknown
  // "--other" must not throw.
  const DriverArguments given = ReadDriverArguments(
      {"kivovpn_windows", "--driver=/run/arg.socket", "--ca-bundle=/arg/roots.pem", "--other"},
      lookup);
  EXPECT_EQ(given.socket, "/run/arg.socket");
  EXPECT_EQ(given.account_origin, "https://localhost:9");
  EXPECT_EQ(given.ca_bundle, "/arg/roots.pem");

  const DriverArguments inherited = ReadDriverArguments({"kivovpn_windows"}, lookup);
  EXPECT_EQ(inherited.socket, "/run/env.socket");
  EXPECT_EQ(inherited.ca_bundle, "/env/roots.pem");

  EXPECT_THROW(ReadDriverArguments({"kivovpn_windows", "--account-origin=https://x"}),
               std::invalid_argument);
  EXPECT_THROW(ReadDriverArguments({"kivovpn_windows"}, [](const char*) { return nullptr; }),
               std::invalid_argument);
}

}  // namespace
}  // namespace kivovpn::app::driver
