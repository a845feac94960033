/*
 * Reduces text from the tunnel modules to known words and tests the form of a driver version.
 * States and phases are matched exactly, case included, and the word returned is the table's own,
 * so it does not depend on the argument's lifetime. OpenVPN codes go through ClassifyOpenVpnStatus
 * first, and its result is then filtered.
 */
#include "windows/runner/service/snapshot/snapshot_vocabulary.h"

#include <algorithm>
#include <array>

#include "windows/runner/service/network/tunnel_diagnostics.h"
#include "windows/runner/service/openvpn/openvpn_status.h"

namespace kivovpn::snapshot {
namespace {

constexpr std::string_view kUnknown = kStateUnknown;

constexpr std::array<std::string_view, 4> kCleanupStates = {kStateNotRequested, "pending",
                                                            kStateCompleted, kStateFailed};

constexpr std::array<std::string_view, 7> kAttemptPhases = {
    "tunnel_start", "adapter_create", "handshake", "addresses_apply",
    "routes_apply", "completed",      "cleanup"};

// Follows from the two limits below: four groups of five digits and three dots make 4 * 5 + 3 =
// 23. Change them together.
constexpr size_t kMaxVersionLength = 23;
constexpr size_t kMaxVersionGroups = 4;
constexpr size_t kMaxGroupDigits = 5;

// The vocabulary's own word (static storage), or none when `text` is not one of them.
template <size_t N>
std::optional<std::string_view> FindWord(const std::array<std::string_view, N>& words,
                                         std::string_view text) {
  const auto it = std::find(words.begin(), words.end(), text);
  if (it == words.end()) return std::nullopt;
  return *it;
}

}  // namespace

std::string_view CanonicalCleanupState(std::string_view state) {
  return FindWord(kCleanupStates, state).value_or(kUnknown);
}

std::string_view CanonicalAttemptPhase(std::string_view phase) {
  return FindWord(kAttemptPhases, phase).value_or(kUnknown);
}

std::optional<std::string_view> CanonicalOpenVpnError(std::string_view code) {
  if (code.empty()) return std::nullopt;
  const std::string_view name = openvpn::ClassifyOpenVpnStatus(code);
  // Progress codes say how far a connect came, not what went wrong.
  if (name == openvpn::kStatusNone || name == openvpn::kTransportStarted ||
      name == openvpn::kAdapterOpened) {
    return std::nullopt;
  }
  if (name == openvpn::kStatusOther) return "unknown_error";
  return name;
}

bool IsDriverVersionText(std::string_view text) {
  if (text.empty() || text.size() > kMaxVersionLength) return false;
  size_t groups = 1;
  size_t digits = 0;
  for (const char c : text) {
    if (c == '.') {
      // No digits before a dot means a leading or a doubled dot; a trailing dot is caught after
      // the loop.
      if (digits == 0 || ++groups > kMaxVersionGroups) return false;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > kMaxGroupDigits) return false;
    } else {
      return false;
    }
  }
  return digits != 0;
}

}  // namespace kivovpn::snapshot
