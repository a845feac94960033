/*
 * Maps a stage number, counted from 1, to its word, and packs the first failure's stage and error
 * into one atomic value.
 */
#include "windows/runner/service/protection/filtering_failure.h"

#include "windows/runner/common/diagnostic_words/filtering_stage_words.h"

namespace kivovpn::protection {

std::string_view FilteringStageName(uint32_t stage) {
  if (stage < 1 || stage > filtering::kStageNames.size()) return {};
  return filtering::kStageNames[stage - 1];
}

void FilteringFailureRecord::Record(FilteringStage stage, uint32_t error) {
  uint64_t expected = 0;
  // Stages start at 1, so even error 0 gives a nonzero value; stage 12 with error 5 is
  // 0x0000000C00000005.
  const uint64_t value = (uint64_t{static_cast<uint32_t>(stage)} << 32) | error;
  value_.compare_exchange_strong(expected, value);
}

}  // namespace kivovpn::protection
