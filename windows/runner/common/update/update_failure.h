// The outcome of one update step: empty code = success. A plain value, copied and moved whole;
// every check resets it first and stops at its first failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kivovpn::update {

struct UpdateFailure {
  std::string code;   // lowercase snake_case; empty when the step succeeded
  std::string stage;  // the step that failed; empty when none is named
  uint32_t windows_error = 0;
  uint32_t http_status = 0;
  int32_t trust_status = 0;

  bool ok() const { return code.empty(); }
  void Reset() { *this = UpdateFailure{}; }
  void Set(std::string_view failure_code, std::string_view failure_stage, uint32_t error = 0) {
    *this = UpdateFailure{std::string(failure_code), std::string(failure_stage), error, 0, 0};
  }

  friend bool operator==(const UpdateFailure&, const UpdateFailure&) = default;
};

// Fills the record, when there is one, with the failure (http_status 0); always false, so that a
// check can end with `return SetUpdateFailure(...)`.
inline bool SetUpdateFailure(UpdateFailure* failure, std::string_view code, std::string_view stage,
                             uint32_t windows_error = 0, int32_t trust_status = 0) {
  if (failure != nullptr) {
    *failure = UpdateFailure{std::string(code), std::string(stage), windows_error, 0, trust_status};
  }
  return false;
}

inline void ResetUpdateFailure(UpdateFailure* failure) {
  if (failure != nullptr) failure->Reset();
}

}  // namespace kivovpn::update
