/*
 * Reads one host name from the product's key in the machine registry and falls back to the
 * caller's built-in name. The key has to open and pass the trust check before the value is
 * queried, and the text then goes through IsValidHostName, which also normalises it. Callers get
 * no error code, so a fallback looks like a missing value.
 */
#include "windows/runner/common/account_service/web_host_names.h"

#include "windows/runner/common/account_service/host_name.h"
#include "windows/runner/common/registry_paths.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/registry/registry.h"

namespace kivovpn::common {

std::string ReadHostNameSetting(const platform::SystemPaths& paths, std::string_view value_name,
                                std::string_view built_in) {
  const auto hive = platform::RegistryHive::LocalMachine(paths);
  platform::RegistryKey key;
  platform::RegistryValue value;
  uint32_t error = platform::kErrorSuccess;
  if (hive.OpenKey(kProductKeyPath, key) != platform::kErrorSuccess ||
      !platform::IsTrustedRegistryKey(key, false, false, &error) ||
      key.QueryValue(value_name, value) != platform::kErrorSuccess ||
      value.type != platform::kRegSz) {
    return std::string(built_in);
  }
  // A stored string may end with its NUL.
  std::string_view text(reinterpret_cast<const char*>(value.data.data()), value.data.size());
  text = text.substr(0, text.find('\0'));
  std::string name;
  return wireguard::IsValidHostName(text, name) ? name : std::string(built_in);
}

}  // namespace kivovpn::common
