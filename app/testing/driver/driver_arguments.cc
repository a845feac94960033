/*
 * Reads the command line in one pass, fills each value still empty from its environment variable,
 * and refuses to go on without a socket.
 */
#include "app/testing/driver/driver_arguments.h"

#include <stdexcept>
#include <string_view>

namespace kivovpn::app::driver {
namespace {

// A template because it fills both paths and a string.
template <typename Value>
void TakeVariable(Value& value, const VariableLookup& variable, const char* name) {
  // A value from the arguments wins; without a lookup, the default, the environment is not read.
  if (!value.empty() || !variable) return;
  if (const char* text = variable(name); text != nullptr) value = text;
}

}  // namespace

DriverArguments ReadDriverArguments(const std::vector<std::string>& arguments,
                                    const VariableLookup& variable) {
  DriverArguments read;
  for (const std::string& argument : arguments) {
    const std::string_view text(argument);
    if (text.starts_with(kDriverArgument)) {
      // "--driver=/tmp/d" gives "/tmp/d"; a repeated argument overwrites the earlier one.
      read.socket = text.substr(std::string_view(kDriverArgument).size());
    } else if (text.starts_with(kAccountOriginArgument)) {
      read.account_origin = text.substr(std::string_view(kAccountOriginArgument).size());
    } else if (text.starts_with(kCaBundleArgument)) {
      read.ca_bundle = text.substr(std::string_view(kCaBundleArgument).size());
    }
  }
  TakeVariable(read.socket, variable, kDriverVariable);
  TakeVariable(read.account_origin, variable, kAccountOriginVariable);
  TakeVariable(read.ca_bundle, variable, kCaBundleVariable);
  // Checked last, so the variable alone is enough.
  if (read.socket.empty()) throw std::invalid_argument("no driver socket");
  return read;
}

}  // namespace kivovpn::app::driver
