/*
 * Turns the typed fields of a service into registry bytes and back. The encoders write fixed
 * little-endian words or NUL-ended strings, and the decoders check type and length before they
 * touch the caller's variable, so a refused value leaves the default in place.
 */
#include "windows/runner/platform/services/service_table_values_linux.h"

#include "windows/runner/platform/core/little_endian.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {

std::vector<uint8_t> EncodeServiceDword(uint32_t value) {
  std::vector<uint8_t> data;
  AppendLe32(data, value);
  return data;
}

uint32_t DecodeServiceDword(const RegistryValue& value, uint32_t& out) {
  if (value.type != kRegDword || value.data.size() != 4) return kErrorBadConfiguration;
  out = LoadLe32(value.data, 0);
  return kErrorSuccess;
}

uint32_t DecodeServiceString(const RegistryValue& value, std::string& out) {
  if (value.type != kRegSz && value.type != kRegExpandSz) return kErrorBadConfiguration;
  std::string text(value.data.begin(), value.data.end());
  // The bytes are the whole text, so even a closing NUL is refused.
  if (text.find('\0') != std::string::npos) return kErrorBadConfiguration;
  out = std::move(text);
  return kErrorSuccess;
}

std::vector<uint8_t> EncodeServiceMultiString(const std::vector<std::string>& strings) {
  std::vector<uint8_t> data;
  for (const auto& text : strings) {
    data.insert(data.end(), text.begin(), text.end());
    data.push_back(0);
  }
  // {"Nsi", "TcpIp"} takes 3+1, 5+1 and this last 1, 11 bytes in all; an empty list is this single
  // byte.
  data.push_back(0);
  return data;
}

uint32_t DecodeServiceMultiString(const RegistryValue& value, std::vector<std::string>& out) {
  if (value.type != kRegMultiSz) return kErrorBadConfiguration;
  std::vector<std::string> strings;
  std::string current;
  for (const uint8_t byte : value.data) {
    if (byte != 0) {
      current.push_back(static_cast<char>(byte));
      continue;
    }
    if (current.empty()) break;  // the empty string ends the list
    strings.push_back(std::move(current));
    // A moved-from string has no promised content, so it is emptied before the next word.
    current.clear();
  }
  // Bytes left over mean that the last string lacks its NUL.
  if (!current.empty()) return kErrorBadConfiguration;
  out = std::move(strings);
  return kErrorSuccess;
}

std::vector<uint8_t> EncodeServiceFailureActions(const ServiceFailureActions& actions) {
  std::vector<uint8_t> data;
  AppendLe32(data, actions.reset_period_s);
  AppendLe32(data, static_cast<uint32_t>(actions.actions.size()));
  for (const auto& action : actions.actions) {
    AppendLe32(data, action.type);
    AppendLe32(data, action.delay_ms);
  }
  return data;
}

uint32_t DecodeServiceFailureActions(const RegistryValue& value, ServiceFailureActions& out) {
  const std::span<const uint8_t> data(value.data);
  if (value.type != kRegBinary || data.size() < 8) return kErrorBadConfiguration;
  const uint32_t count = LoadLe32(data, 4);
  // Two actions need exactly 8 + 2 * 8 = 24 bytes. The count is limited first, which also bounds
  // the loop below.
  if (count > kMaxServiceFailureActions || data.size() != 8 + size_t{count} * 8) {
    return kErrorBadConfiguration;
  }
  ServiceFailureActions actions;
  actions.reset_period_s = LoadLe32(data, 0);
  for (size_t i = 0; i < count; ++i) {
    // The second action (i = 1) has its type at byte 16 and its delay at byte 20.
    actions.actions.push_back({LoadLe32(data, 8 + i * 8), LoadLe32(data, 12 + i * 8)});
  }
  out = std::move(actions);
  return kErrorSuccess;
}

}  // namespace kivovpn::platform
