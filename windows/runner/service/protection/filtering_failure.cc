#include "windows/runner/service/protection/filtering_failure.h"

#include <array>

namespace kivovpn::protection {

std::string_view FilteringStageName(uint32_t stage) {
  static constexpr std::array<std::string_view, 13> kNames = {
      "wfp_engine_open",
      "wfp_transaction_begin",
      "wfp_provider_add",
      "wfp_filter_enum_create",
      "wfp_filter_enum",
      "wfp_filter_enum_destroy",
      "wfp_filter_delete",
      "wfp_sublayer_delete",
      "wfp_provider_delete",
      "wfp_sublayer_add",
      "wfp_app_id",
      "wfp_filter_add",
      "wfp_transaction_commit",
  };
  if (stage < 1 || stage > kNames.size()) return {};
  return kNames[stage - 1];
}

void FilteringFailureRecord::Record(FilteringStage stage, uint32_t error) {
  uint64_t expected = 0;
  const uint64_t value = (uint64_t{static_cast<uint32_t>(stage)} << 32) | error;
  value_.compare_exchange_strong(expected, value);
}

}  // namespace kivovpn::protection
