/*
 * Reads the account service's host name through the shared setting reader, passing its value name
 * and built-in default.
 */
#include "windows/runner/common/account_service/api_host_name.h"

#include "windows/runner/common/account_service/web_host_names.h"

namespace kivovpn::wireguard {

std::string ReadApiHostName(const platform::SystemPaths& paths) {
  return common::ReadHostNameSetting(paths, kApiHostValueName, kDefaultApiHostName);
}

}  // namespace kivovpn::wireguard
