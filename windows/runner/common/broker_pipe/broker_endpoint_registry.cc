/*
 * Stores, deletes and reads one binary value at the end of a chain of three registry keys. All
 * three public functions go through OpenEndpointKey, which checks the trust of a key before it
 * opens the next one, so the value is not touched until the whole chain has passed. Publishing may
 * create the lower two keys; removing and reading do not. Removal compares bytes, so the server
 * has to pass the same record it published.
 */
#include "windows/runner/common/broker_pipe/broker_endpoint_registry.h"

#include <string>

#include "windows/runner/common/registry_paths.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/registry/registry.h"

namespace kivovpn::broker_pipe {
namespace {

using platform::IsTrustedRegistryKey;
using platform::RegistryKey;
using platform::RegistryKeyOption;

// The trust each key on the way must pass: SOFTWARE may belong to TrustedInstaller, our own keys
// may not, and the endpoint key must carry nothing inherited.
constexpr bool kSoftwareAllowsTrustedInstaller = true;
constexpr bool kEndpointKeyRequiresProtection = true;

// Walks SOFTWARE → KivoVPN → ServiceEndpointV2 with the trust check of each; `create` makes the
// two keys of ours when missing.
uint32_t OpenEndpointKey(const platform::SystemPaths& paths, bool create, RegistryKey& endpoint) {
  const auto hive = platform::RegistryHive::LocalMachine(paths);
  uint32_t error = platform::kErrorSuccess;
  RegistryKey software;
  // SOFTWARE is only opened, even when `create` is set; the flag applies to the two keys below it.
  if ((error = hive.OpenKey(common::kSoftwareKeyName, software)) != platform::kErrorSuccess) {
    return error;
  }
  // The check fills `error` with the reason for the refusal, which is returned as it is.
  if (!IsTrustedRegistryKey(software, kSoftwareAllowsTrustedInstaller, false, &error)) return error;

  // Keeps the choice between creating and opening in one place, so both levels follow the same
  // rule.
  const auto open_child = [create](const RegistryKey& parent, std::string_view name,
                                   RegistryKey& child) {
    return create ? parent.CreateSubkey(name, RegistryKeyOption::kNonVolatile, child)
                  : parent.OpenSubkey(name, child);
  };
  RegistryKey product;
  if ((error = open_child(software, common::kProductKeyName, product)) != platform::kErrorSuccess) {
    return error;
  }
  // Checked before the child is opened or created, so nothing is made below a key that failed.
  if (!IsTrustedRegistryKey(product, false, false, &error)) return error;
  if ((error = open_child(product, common::kServiceEndpointKeyName, endpoint)) !=
      platform::kErrorSuccess) {
    return error;
  }
  if (!IsTrustedRegistryKey(endpoint, false, kEndpointKeyRequiresProtection, &error)) return error;
  return platform::kErrorSuccess;
}

}  // namespace

bool PublishBrokerEndpoint(const platform::SystemPaths& paths, const BrokerEndpointRecord& record,
                           uint32_t& error) {
  // Comes before the keys are opened, so an invalid record creates none.
  if (!record.IsValid()) {
    error = platform::kErrorInvalidData;
    return false;
  }
  RegistryKey endpoint;
  if ((error = OpenEndpointKey(paths, true, endpoint)) != platform::kErrorSuccess) return false;
  const auto bytes = record.Serialize();
  error = endpoint.SetValue(common::kEndpointValueName, platform::kRegBinary, bytes);
  return error == platform::kErrorSuccess;
}

void RemoveBrokerEndpoint(const platform::SystemPaths& paths, const BrokerEndpointRecord& record) {
  // A stored value equal to an invalid record is not ours to delete.
  if (!record.IsValid()) return;
  RegistryKey endpoint;
  // Passes false for `create`, so a removal with nothing published leaves no keys behind.
  if (OpenEndpointKey(paths, false, endpoint) != platform::kErrorSuccess) return;
  const auto bytes = record.Serialize();
  bool deleted = false;
  // The comparison covers type and bytes, and the random part tells the records of two servers
  // apart. Neither the result nor `deleted` is looked at, since the caller gets no report.
  endpoint.DeleteValueIfEqual(common::kEndpointValueName, platform::kRegBinary, bytes, deleted);
}

std::optional<BrokerEndpointRecord> ReadBrokerEndpoint(const platform::SystemPaths& paths,
                                                       uint32_t& error) {
  RegistryKey endpoint;
  if ((error = OpenEndpointKey(paths, false, endpoint)) != platform::kErrorSuccess) {
    return std::nullopt;
  }
  platform::RegistryValue value;
  if ((error = endpoint.QueryValue(common::kEndpointValueName, value)) != platform::kErrorSuccess) {
    return std::nullopt;
  }
  std::optional<BrokerEndpointRecord> record;
  // Another type leaves `record` empty and so ends in the same refusal as a wrong size.
  if (value.type == platform::kRegBinary) record = BrokerEndpointRecord::Parse(value.data);
  if (!record || !record->IsValid()) {
    // The query succeeded and left `error` at success, so it has to be set here.
    error = platform::kErrorInvalidData;
    return std::nullopt;
  }
  return record;
}

}  // namespace kivovpn::broker_pipe
