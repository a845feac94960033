// The shapes of the service table's values, written and read back: the registry store's files can
// be changed by whoever holds the key, so a reader checks every length and type.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "windows/runner/platform/registry/registry.h"
#include "windows/runner/platform/services/service_manager.h"

namespace kivovpn::platform {

inline constexpr size_t kMaxServiceFailureActions = 64;

std::vector<uint8_t> EncodeServiceDword(uint32_t value);
// A little-endian REG_DWORD of exactly four bytes.
uint32_t DecodeServiceDword(const RegistryValue& value, uint32_t& out);
// REG_SZ or REG_EXPAND_SZ without a NUL.
uint32_t DecodeServiceString(const RegistryValue& value, std::string& out);

// Each string followed by a NUL, and an empty string to end the list.
std::vector<uint8_t> EncodeServiceMultiString(const std::vector<std::string>& strings);
uint32_t DecodeServiceMultiString(const RegistryValue& value, std::vector<std::string>& out);

// The reset period, the count, then each action's type and delay: little-endian words.
std::vector<uint8_t> EncodeServiceFailureActions(const ServiceFailureActions& actions);
uint32_t DecodeServiceFailureActions(const RegistryValue& value, ServiceFailureActions& out);

// Each decoder answers kErrorSuccess or kErrorBadConfiguration and then leaves `out` alone.

}  // namespace kivovpn::platform
