/*
 * Keeps each service's configuration as typed values under one registry key, and tells a whole
 * service from one half made or half removed. OpenServiceKey checks the name and who may change
 * the key, ReadServiceConfig decodes the values through one shared reader, and ChangedFields trims
 * a change before WriteServiceConfig stores it. Two values carry the state of a key: creation
 * writes the binary path last, and removal takes that path while the delete mark still stands.
 * Code that touches either value must keep this order, because the reads here take no lock.
 */
#include "windows/runner/platform/services/service_table_linux.h"

#include <span>
#include <string>
#include <vector>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/services/service_table_values_linux.h"

namespace kivovpn::platform {
namespace {

// Counted in bytes, not characters: a name of 256 bytes passes and one of 257 is refused.
constexpr size_t kMaxServiceName = 256;

// Readers and writers share these names. A spelling changed here would make stored values look
// missing, and ReadValue would then quietly keep the defaults.
constexpr std::string_view kTypeValue = "Type";
constexpr std::string_view kStartValue = "Start";
constexpr std::string_view kErrorControlValue = "ErrorControl";
constexpr std::string_view kImagePathValue = "ImagePath";
constexpr std::string_view kObjectNameValue = "ObjectName";
constexpr std::string_view kDisplayNameValue = "DisplayName";
constexpr std::string_view kDescriptionValue = "Description";
constexpr std::string_view kDependenciesValue = "DependOnService";
constexpr std::string_view kDelayedAutoStartValue = "DelayedAutostart";
constexpr std::string_view kSidTypeValue = "ServiceSidType";
constexpr std::string_view kFailureActionsValue = "FailureActions";
constexpr std::string_view kFailureFlagValue = "FailureActionsOnNonCrashFailures";
constexpr std::string_view kDeleteFlagValue = "DeleteFlag";

// Expects a name that passed IsValidServiceName: a backslash in it would lead to a key deeper in
// the tree.
std::string ServiceKeyPath(std::string_view name) {
  return std::string(kServicesKeyPath) + "\\" + std::string(name);
}

// Only a view: the text must outlive the use of the span.
std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

uint32_t SetDword(const RegistryKey& key, std::string_view name, uint32_t value) {
  return key.SetValue(name, kRegDword, EncodeServiceDword(value));
}

uint32_t SetString(const RegistryKey& key, std::string_view name, std::string_view text,
                   uint32_t type = kRegSz) {
  // The text is stored without a closing NUL, since DecodeServiceString refuses a value that
  // contains one.
  return key.SetValue(name, type, Bytes(text));
}

// A missing value leaves the default; a value of another type or shape is a damaged table.
template <typename T>
uint32_t ReadValue(const RegistryKey& key, std::string_view name, T& out,
                   uint32_t (*decode)(const RegistryValue&, T&)) {
  RegistryValue value;
  const uint32_t error = key.QueryValue(name, value);
  // The field keeps what the caller put there before the read, so defaults must be set first.
  if (error == kErrorFileNotFound) return kErrorSuccess;
  if (error != kErrorSuccess) return error;
  return decode(value, out);
}

uint32_t ReadDword(const RegistryKey& key, std::string_view name, uint32_t& out) {
  return ReadValue(key, name, out, &DecodeServiceDword);
}

uint32_t ReadBool(const RegistryKey& key, std::string_view name, bool& out) {
  // Seeded with the current flag, so a missing or damaged value leaves it as it was. A stored
  // number other than 0 reads as true, 2 as well as 1.
  uint32_t value = out ? 1 : 0;
  const uint32_t error = ReadDword(key, name, value);
  out = value != 0;
  return error;
}

uint32_t ReadString(const RegistryKey& key, std::string_view name, std::string& out) {
  return ReadValue(key, name, out, &DecodeServiceString);
}

uint32_t ReadMultiString(const RegistryKey& key, std::string_view name,
                         std::vector<std::string>& out) {
  return ReadValue(key, name, out, &DecodeServiceMultiString);
}

uint32_t ReadFailureActions(const RegistryKey& key, ServiceFailureActions& out) {
  return ReadValue(key, kFailureActionsValue, out, &DecodeServiceFailureActions);
}

}  // namespace

bool IsValidServiceName(std::string_view name) {
  if (name.empty() || name.size() > kMaxServiceName || name.front() == '.') return false;
  // The explicit length of 3 brings the NUL into the set; without it the view would end before
  // that character and only the two slashes would be looked for.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

uint32_t OpenServiceKey(const SystemPaths& paths, std::string_view name, RegistryKey& key) {
  if (!IsValidServiceName(name)) return kErrorInvalidName;
  const RegistryHive hive = RegistryHive::LocalMachine(paths);
  const uint32_t error = hive.OpenKey(ServiceKeyPath(name), key);
  // A missing services table and a missing key in it both mean that there is no such service.
  if (error == kErrorFileNotFound || error == kErrorPathNotFound) return kErrorServiceDoesNotExist;
  if (error != kErrorSuccess) return error;
  // What the key names is run as root: anyone else who could change it could run anything.
  uint32_t trust_error = kErrorSuccess;
  // The key is already open in the caller's variable at this point, so callers must go by the
  // answer and not by the state of the key.
  if (!IsTrustedRegistryKey(key, false, false, &trust_error)) return kErrorAccessDenied;
  return kErrorSuccess;
}

// A service's binary path is the last value its creation writes and goes before its delete mark
// when it is removed. Its key without one is a service still being made, or one being removed.
bool HasBinaryPath(const RegistryKey& key) {
  RegistryValue value;
  // Only a value that is not there counts as absent. One that fails to read for another reason
  // counts as present, so that ReadServiceConfig reports the real error instead of a missing
  // service.
  return key.QueryValue(kImagePathValue, value) != kErrorFileNotFound;
}

uint32_t ReadServiceConfig(const RegistryKey& key, ServiceConfig& config, bool& marked_for_delete) {
  config = ServiceConfig{};
  // Cleared so that a missing account value reads as empty and not as whatever a fresh
  // ServiceConfig holds.
  config.account.clear();
  marked_for_delete = false;
  uint32_t delete_flag = 0;
  // Checked first, so that a service being made is never read half written...
  if (!HasBinaryPath(key)) {
    uint32_t error = ReadDword(key, kDeleteFlagValue, delete_flag);
    if (error == kErrorInvalidData) error = kErrorBadConfiguration;
    marked_for_delete = delete_flag != 0;
    // A marked key without a path is still a success, with the mark set and the other fields at
    // their defaults; an unmarked one is no service.
    if (error == kErrorSuccess && !marked_for_delete) error = kErrorServiceDoesNotExist;
    return error;
  }
  // The first error ends the chain. Fields read before it stay filled in, so the configuration is
  // of use only when the answer is kErrorSuccess.
  uint32_t error = ReadDword(key, kTypeValue, config.service_type);
  if (!error) error = ReadDword(key, kStartValue, config.start_type);
  if (!error) error = ReadDword(key, kErrorControlValue, config.error_control);
  if (!error) error = ReadString(key, kImagePathValue, config.binary_path);
  if (!error) error = ReadString(key, kObjectNameValue, config.account);
  if (!error) error = ReadString(key, kDisplayNameValue, config.display_name);
  if (!error) error = ReadString(key, kDescriptionValue, config.description);
  if (!error) error = ReadMultiString(key, kDependenciesValue, config.dependencies);
  if (!error) error = ReadBool(key, kDelayedAutoStartValue, config.delayed_auto_start);
  if (!error) error = ReadDword(key, kSidTypeValue, config.service_sid_type);
  if (!error) error = ReadFailureActions(key, config.failure_actions);
  if (!error)
    error = ReadBool(key, kFailureFlagValue, config.failure_actions_on_non_crash_failures);
  if (!error) error = ReadDword(key, kDeleteFlagValue, delete_flag);
  // Damage that the registry itself reports gets the same answer as damage that the decoders find.
  if (error == kErrorInvalidData) error = kErrorBadConfiguration;
  marked_for_delete = delete_flag != 0;
  // ...and again after the mark: a removal that took the mark took the binary path before it.
  if (error == kErrorSuccess && !marked_for_delete && !HasBinaryPath(key)) {
    // A removal running alongside the reads above can leave a mix of real values and defaults in
    // the configuration; this answer keeps the caller from using it.
    error = kErrorServiceDoesNotExist;
  }
  return error;
}

// An unset field is skipped and the first failure stops the rest, while values already written
// stay. A creation that fails on the way therefore leaves a key without a binary path, which
// ReadServiceConfig does not take for a service.
uint32_t WriteServiceConfig(const RegistryKey& key, const ServiceConfigChange& change) {
  uint32_t error = kErrorSuccess;
  if (!error && change.service_type) error = SetDword(key, kTypeValue, *change.service_type);
  if (!error && change.start_type) error = SetDword(key, kStartValue, *change.start_type);
  if (!error && change.error_control) {
    error = SetDword(key, kErrorControlValue, *change.error_control);
  }
  if (!error && change.account) error = SetString(key, kObjectNameValue, *change.account);
  if (!error && change.display_name) {
    error = SetString(key, kDisplayNameValue, *change.display_name);
  }
  if (!error && change.description) error = SetString(key, kDescriptionValue, *change.description);
  if (!error && change.dependencies) {
    error = key.SetValue(kDependenciesValue, kRegMultiSz, EncodeServiceMultiString(*change.dependencies));
  }
  if (!error && change.delayed_auto_start) {
    error = SetDword(key, kDelayedAutoStartValue, *change.delayed_auto_start ? 1 : 0);
  }
  if (!error && change.service_sid_type) {
    error = SetDword(key, kSidTypeValue, *change.service_sid_type);
  }
  if (!error && change.failure_actions) {
    // The decoder refuses a count above this limit, so a longer list would make the whole
    // configuration unreadable once stored.
    if (change.failure_actions->actions.size() > kMaxServiceFailureActions) return kErrorInvalidParameter;
    error = key.SetValue(kFailureActionsValue, kRegBinary,
                         EncodeServiceFailureActions(*change.failure_actions));
  }
  if (!error && change.failure_actions_on_non_crash_failures) {
    error = SetDword(key, kFailureFlagValue, *change.failure_actions_on_non_crash_failures ? 1 : 0);
  }
  // Last: at creation, its presence tells readers that the service is whole.
  if (!error && change.binary_path) {
    // ReadString takes both string types, so the expandable type needs no case of its own when
    // read.
    error = SetString(key, kImagePathValue, *change.binary_path, kRegExpandSz);
  }
  return error;
}

ServiceConfigChange ChangedFields(const ServiceConfigChange& change, const ServiceConfig& current) {
  ServiceConfigChange changed = change;
  const auto drop_if_same = [](auto& field, const auto& value) {
    // A field that was never set stays unset, and a set one is dropped only when equal. A set but
    // empty dependency list against a current {"Nsi", "TcpIp"} differs, so it stays and clears the
    // list.
    if (field && *field == value) field.reset();
  };
  drop_if_same(changed.service_type, current.service_type);
  drop_if_same(changed.start_type, current.start_type);
  drop_if_same(changed.error_control, current.error_control);
  drop_if_same(changed.binary_path, current.binary_path);
  drop_if_same(changed.account, current.account);
  drop_if_same(changed.display_name, current.display_name);
  drop_if_same(changed.description, current.description);
  drop_if_same(changed.dependencies, current.dependencies);
  drop_if_same(changed.delayed_auto_start, current.delayed_auto_start);
  drop_if_same(changed.service_sid_type, current.service_sid_type);
  drop_if_same(changed.failure_actions, current.failure_actions);
  drop_if_same(changed.failure_actions_on_non_crash_failures,
               current.failure_actions_on_non_crash_failures);
  return changed;
}

// Sets even the empty and default fields, so that WriteServiceConfig stores them all. The order of
// the assignments does not matter, as the writer puts the binary path last by itself.
ServiceConfigChange FullChange(const ServiceConfig& config) {
  ServiceConfigChange change;
  change.service_type = config.service_type;
  change.start_type = config.start_type;
  change.error_control = config.error_control;
  change.binary_path = config.binary_path;
  change.account = config.account;
  change.display_name = config.display_name;
  change.description = config.description;
  change.dependencies = config.dependencies;
  change.delayed_auto_start = config.delayed_auto_start;
  change.service_sid_type = config.service_sid_type;
  change.failure_actions = config.failure_actions;
  change.failure_actions_on_non_crash_failures = config.failure_actions_on_non_crash_failures;
  return change;
}

// ReadServiceConfig takes a number other than 0 as the mark, and RemoveServiceKey leaves this
// value until the others are gone.
uint32_t MarkServiceForDelete(const RegistryKey& key) { return SetDword(key, kDeleteFlagValue, 1); }

uint32_t RemoveServiceKey(const SystemPaths& paths, std::string_view name) {
  if (!IsValidServiceName(name)) return kErrorInvalidName;
  const RegistryHive hive = RegistryHive::LocalMachine(paths);
  RegistryKey table;
  // The parent is opened as a key of its own because the service's key is deleted through it at
  // the end.
  uint32_t error = hive.OpenKey(kServicesKeyPath, table);
  if (error == kErrorFileNotFound || error == kErrorPathNotFound) return kErrorSuccess;
  if (error != kErrorSuccess) return error;
  RegistryKey key;
  error = table.OpenSubkey(name, key);
  // Already gone is a success, so a removal can be repeated after it was cut short.
  if (error == kErrorFileNotFound || error == kErrorPathNotFound) return kErrorSuccess;
  if (error != kErrorSuccess) return error;
  // The values go first (the delete mark last), so a removal cut short stays marked.
  std::vector<std::string> values;
  if ((error = key.EnumerateValues(values))) return error;
  for (const auto& value : values) {
    // Taking the mark here could leave a key that still has its binary path but no mark, which
    // reads as a live service.
    if (value == kDeleteFlagValue) continue;
    // A value that vanished since it was listed is already what this loop wants.
    if ((error = key.DeleteValue(value)) && error != kErrorFileNotFound) return error;
  }
  std::vector<std::string> subkeys;
  if ((error = key.EnumerateSubkeys(subkeys))) return error;
  for (const auto& subkey : subkeys) {
    RegistryKey child;
    // Values are cleared one level down. Errors in here are passed over, and the DeleteSubkey
    // after it decides whether the removal goes on.
    if (key.OpenSubkey(subkey, child) == kErrorSuccess) {
      std::vector<std::string> child_values;
      child.EnumerateValues(child_values);
      for (const auto& value : child_values) child.DeleteValue(value);
    }
    if ((error = key.DeleteSubkey(subkey)) && error != kErrorFileNotFound) return error;
  }
  // From here until the key itself is gone it has neither path nor mark, which ReadServiceConfig
  // reports as a missing service.
  error = key.DeleteValue(kDeleteFlagValue);
  if (error != kErrorSuccess && error != kErrorFileNotFound) return error;
  error = table.DeleteSubkey(name);
  return error == kErrorFileNotFound ? kErrorSuccess : error;
}

}  // namespace kivovpn::platform
