#include "windows/runner/common/account_service/api_host_name.h"

#include <string_view>

#include "windows/runner/common/account_service/host_name.h"
#include "windows/runner/common/registry_paths.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/registry/registry.h"

namespace kivovpn::wireguard {

std::string ReadApiHostName(const platform::SystemPaths& paths) {
  const auto hive = platform::RegistryHive::LocalMachine(paths);
  platform::RegistryKey key;
  platform::RegistryValue value;
  uint32_t error = platform::kErrorSuccess;
  if (hive.OpenKey(common::kProductKeyPath, key) != platform::kErrorSuccess ||
      !platform::IsTrustedRegistryKey(key, false, false, &error) ||
      key.QueryValue(kApiHostValueName, value) != platform::kErrorSuccess ||
      value.type != platform::kRegSz) {
    return std::string(kDefaultApiHostName);
  }
  // A stored string may end with its NUL.
  std::string_view text(reinterpret_cast<const char*>(value.data.data()), value.data.size());
  text = text.substr(0, text.find('\0'));
  std::string name;
  return IsValidHostName(text, name) ? name : std::string(kDefaultApiHostName);
}

}  // namespace kivovpn::wireguard
