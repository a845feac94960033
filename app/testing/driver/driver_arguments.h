// What the driver module reads from the program's command line: the socket of the test that
// drives it, and the account service it talks to with the roots it trusts.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kivovpn::app::driver {

inline constexpr char kDriverArgument[] = "--driver=";
inline constexpr char kAccountOriginArgument[] = "--account-origin=";
inline constexpr char kCaBundleArgument[] = "--ca-bundle=";

// The same values as environment variables, for a program that another starts without arguments
// but with the environment it had itself: the update applier's relaunch of the new client.
inline constexpr char kDriverVariable[] = "KIVOVPN_DRIVER";
inline constexpr char kAccountOriginVariable[] = "KIVOVPN_DRIVER_ACCOUNT_ORIGIN";
inline constexpr char kCaBundleVariable[] = "KIVOVPN_DRIVER_CA_BUNDLE";

struct DriverArguments {
  std::filesystem::path socket;
  std::string account_origin;
  std::filesystem::path ca_bundle;
};

// The value of an environment variable, or null.
using VariableLookup = std::function<const char*(const char*)>;

// The program's other arguments are left to it; a value the arguments leave out is taken from its
// variable. Throws std::invalid_argument when the socket is not named: a driver with nobody to
// drive it has nothing to do.
DriverArguments ReadDriverArguments(const std::vector<std::string>& arguments,
                                    const VariableLookup& variable = nullptr);

}  // namespace kivovpn::app::driver
