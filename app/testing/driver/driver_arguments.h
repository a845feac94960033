// What the driver module reads from the program's command line: the socket of the test that
// drives it, and the account service it talks to with the roots it trusts.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kivovpn::app::driver {

inline constexpr char kDriverArgument[] = "--driver=";
inline constexpr char kAccountOriginArgument[] = "--account-origin=";
inline constexpr char kCaBundleArgument[] = "--ca-bundle=";

struct DriverArguments {
  std::filesystem::path socket;
  std::string account_origin;
  std::filesystem::path ca_bundle;
};

// The program's other arguments are left to it. Throws std::invalid_argument when the socket is
// not named: a driver with nobody to drive it has nothing to do.
DriverArguments ReadDriverArguments(const std::vector<std::string>& arguments);

}  // namespace kivovpn::app::driver
