#include "app/testing/driver/driver_arguments.h"

#include <stdexcept>
#include <string_view>

namespace kivovpn::app::driver {

DriverArguments ReadDriverArguments(const std::vector<std::string>& arguments) {
  DriverArguments read;
  for (const std::string& argument : arguments) {
    const std::string_view text(argument);
    if (text.starts_with(kDriverArgument)) {
      read.socket = text.substr(std::string_view(kDriverArgument).size());
    } else if (text.starts_with(kAccountOriginArgument)) {
      read.account_origin = text.substr(std::string_view(kAccountOriginArgument).size());
    } else if (text.starts_with(kCaBundleArgument)) {
      read.ca_bundle = text.substr(std::string_view(kCaBundleArgument).size());
    }
  }
  if (read.socket.empty()) throw std::invalid_argument("no driver socket");
  return read;
}

}  // namespace kivovpn::app::driver
