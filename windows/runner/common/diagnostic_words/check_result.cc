/*
 * Maps a check result to a fixed word; the views point at string literals and stay valid.
 */
#include "windows/runner/common/diagnostic_words/check_result.h"

namespace kivovpn::network {

std::string_view CheckResultWord(CheckResult result) {
  switch (result) {
    case CheckResult::kUnknown:
      return "unknown";
    case CheckResult::kSkipped:
      return "skipped";
    case CheckResult::kPassed:
      return "passed";
    case CheckResult::kFailed:
      return "failed";
  }
  // Covers a value matching no case.
  return "unknown";
}

}  // namespace kivovpn::network
