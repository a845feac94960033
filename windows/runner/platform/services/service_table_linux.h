// The service table: one key per service in the machine registry, read only from keys that only
// root can change, since the manager runs what they name as root.
#pragma once

#include <cstdint>
#include <string_view>

#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/registry/registry.h"
#include "windows/runner/platform/services/service_manager.h"

namespace kivovpn::platform {

// A service name is also a file name of the manager's run folder: 1 to 256 bytes, none of '/',
// '\' or NUL, not starting with '.'.
bool IsValidServiceName(std::string_view name);

// Opens the service's key; kErrorServiceDoesNotExist when it is missing, kErrorAccessDenied when
// it is not trusted.
uint32_t OpenServiceKey(const SystemPaths& paths, std::string_view name, RegistryKey& key);

// Reads the whole configuration and the delete mark from an opened key. A damaged value gives
// kErrorBadConfiguration; a key without a binary path and unmarked (a service still being created,
// or being removed past its mark) gives kErrorServiceDoesNotExist.
uint32_t ReadServiceConfig(const RegistryKey& key, ServiceConfig& config, bool& marked_for_delete);

// Writes the fields the change holds, the binary path last.
uint32_t WriteServiceConfig(const RegistryKey& key, const ServiceConfigChange& change);

// The fields of the change whose values differ from the current configuration: a value already
// in place is not written again (each write is a replaced file and two flushes to the disk).
ServiceConfigChange ChangedFields(const ServiceConfigChange& change, const ServiceConfig& current);

// Every field of a full configuration, as a change.
ServiceConfigChange FullChange(const ServiceConfig& config);

uint32_t MarkServiceForDelete(const RegistryKey& key);

// Removes the service's key with its values (kErrorSuccess when it is already gone).
uint32_t RemoveServiceKey(const SystemPaths& paths, std::string_view name);

}  // namespace kivovpn::platform
