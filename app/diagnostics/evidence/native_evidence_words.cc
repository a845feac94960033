/*
 * Answers whether a native event's words and keys are known by asking the linked tables, adding
 * the extra code words and "unknown" as a last event.
 */
#include "app/diagnostics/evidence/native_evidence_words.h"

#include <algorithm>

#include "app/runtime/diagnostic_codes.h"
#include "windows/runner/common/diagnostic_words/native_log_words.h"

namespace kivovpn::app {

// The extras are searched only when the word is not a known diagnostic code; a word in either set
// passes.
bool IsNativeCodeWord(std::string_view word) {
  return IsKnownDiagnosticCode(word) ||
         std::find(kNativeCodeExtras.begin(), kNativeCodeExtras.end(), word) !=
             kNativeCodeExtras.end();
}

bool IsNativeStageWord(std::string_view word) { return native_log::IsConnectionStageName(word); }

bool IsNativeNumericKey(std::string_view key) { return native_log::IsNumericNativeLogKey(key); }

bool IsNativeNetworkStep(std::string_view word) { return native_log::IsNetworkStepName(word); }

// The reader writes "unknown" for a state outside its table.
bool IsNativeLastEvent(std::string_view word) {
  return word == "unknown" || native_log::IsOpenVpnStateName(word);
}

bool IsNativeEvent(std::string_view area, std::string_view event) {
  return native_log::IsBrokerEventName(area, event);
}

}  // namespace kivovpn::app
