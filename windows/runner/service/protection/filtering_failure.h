// The first filtering failure since the last reset: which step failed and the error it gave, kept
// in one 64-bit word so the diagnostics can read it without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace kivovpn::protection {

enum class FilteringStage : uint32_t {
  kEngineOpen = 1,
  kTransactionBegin = 2,
  kProviderAdd = 3,
  kFilterEnumCreate = 4,
  kFilterEnum = 5,
  kFilterEnumDestroy = 6,
  kFilterDelete = 7,
  kSublayerDelete = 8,
  kProviderDelete = 9,
  kSublayerAdd = 10,
  kAppId = 11,
  kFilterAdd = 12,
  kTransactionCommit = 13,
};

// "wfp_engine_open" and so on; empty for a value outside 1 to 13.
std::string_view FilteringStageName(uint32_t stage);

// Upper 32 bits the stage, lower 32 bits the error.
class FilteringFailureRecord {
 public:
  // Only the first failure after a reset counts (compare-and-swap from 0).
  void Record(FilteringStage stage, uint32_t error);
  void Reset() { value_.exchange(0); }
  uint64_t Read() const { return value_.load(); }

 private:
  std::atomic<uint64_t> value_{0};
};

}  // namespace kivovpn::protection
