/*
 * Checks the functions that reduce free text and raw numbers to the fixed words of a snapshot.
 * Each test runs tables or lists of inputs against the expected word, mixing accepted values with
 * near misses such as other case, added blanks or an embedded NUL. Unrecognized input ends in a
 * fallback, "unknown" or "unknown_error", and is not passed through. OpenVPN errors can also give
 * no value at all, and driver versions are only judged valid or not. The tests share no state and
 * can run in any order.
 */
#include "windows/runner/service/snapshot/snapshot_vocabulary.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace kivovpn::snapshot {
namespace {

using namespace std::string_view_literals;

TEST(SnapshotVocabulary, CleanupStatesPassOnlyTheirOwnWords) {
  struct Case {
    std::string_view text;
    std::string_view word;
  };
  // "unknown" is both an accepted word and the fallback, so the result alone does not tell which
  // of the two applied.
  constexpr Case kCases[] = {
      {"not_requested", "not_requested"},
      {"pending", "pending"},
      {"completed", "completed"},
      {"failed", "failed"},
      {"unknown", "unknown"},
      {"", "unknown"},
      {"Completed", "unknown"},   // words are matched exactly
      {"completed ", "unknown"},  // no trimming either
      {"in_progress", "unknown"},
  };
  for (const Case& c : kCases) EXPECT_EQ(CanonicalCleanupState(c.text), c.word) << c.text;
}

TEST(SnapshotVocabulary, AttemptPhasesPassOnlyTheirOwnWords) {
  for (const std::string_view phase : {"tunnel_start", "adapter_create", "handshake",
                                       "addresses_apply", "routes_apply", "completed", "cleanup"}) {
    EXPECT_EQ(CanonicalAttemptPhase(phase), phase);
  }
  // The newline case shows that a known phase with one extra character is not trimmed into a
  // match.
  for (const std::string_view other : {"", "unknown", "connecting", "Handshake", "handshake\n"}) {
    EXPECT_EQ(CanonicalAttemptPhase(other), "unknown") << other;
  }
}

TEST(SnapshotVocabulary, OpenVpnErrorsGiveNoKeyTheirCodeOrUnknownError) {
  for (const std::string_view quiet :
       {""sv, "none"sv, "openvpn_transport_started"sv, "openvpn_adapter_opened"sv}) {
    // No value differs from "unknown_error": these texts report no failure, so the snapshot gets
    // no error key for them.
    EXPECT_EQ(CanonicalOpenVpnError(quiet), std::nullopt) << quiet;
  }
  for (const std::string_view known :
       {"openvpn_connection_failed", "openvpn_adapter_failed", "openvpn_transport_failed",
        "openvpn_profile_crypto_failed", "openvpn_local_identity_mismatch",
        "openvpn_local_identity_failed", "openvpn_certificate_validation_failed",
        "openvpn_tls_handshake_failed", "openvpn_client_config_failed",
        "openvpn_dns_configuration_failed", "openvpn_network_configuration_failed",
        "openvpn_dco_profile_incompatible", "network_protection_failed", "openvpn_stop_timeout",
        "openvpn_cleanup_failed"}) {
    EXPECT_EQ(CanonicalOpenVpnError(known), known);
  }
  // The sv suffix keeps the trailing NUL. Built from a plain literal, the view would stop before
  // it, read as the known code openvpn_adapter_failed and test nothing. Every element carries the
  // suffix because the list must deduce a single type.
  for (const std::string_view other :
       {"openvpn_auth_failed"sv, "NONE"sv, "none "sv, "OPENVPN_ADAPTER_FAILED"sv,
        "unknown_error"sv, "openvpn_adapter_failed\0"sv}) {
    EXPECT_EQ(CanonicalOpenVpnError(other), "unknown_error") << other;
  }
}

TEST(SnapshotVocabulary, DriverVersionIsOneToFourGroupsOfUpToFiveDigits) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // The limits are tried from both sides: five digits pass and six fail, in the first group as in
  // the last. "1\0" again needs its sv suffix, or it would shrink to the valid "1".
  constexpr Case kCases[] = {
      {"10.0.22621.1", true},
      {"1", true},
      {"0.0", true},
      {"12345", true},
      {"99999.99999.99999.99999", true},  // the longest: 23 characters
      {"", false},
      {"1.2.3.4.5", false},  // five groups
      {"10..1", false},      // an empty group
      {".1", false},
      {"1.", false},
      {".", false},
      {"123456", false},  // six digits in a group
      {"1.2.3.123456", false},
      {"1.2a", false},
      {"1,2", false},
      {" 1.2", false},
      {"1.2 ", false},
      {"-1", false},
      {"+1", false},
      {"1\0"sv, false},
      {"\xd9\xa1", false},  // a digit of another script
  };
  for (const Case& c : kCases) EXPECT_EQ(IsDriverVersionText(c.text), c.valid) << c.text;
}

TEST(SnapshotVocabulary, CheckResultWordsFollowTheirNumbers) {
  struct Case {
    uint32_t number;
    std::string_view word;
  };
  // 4 is the first number past those with a word and 0xFFFFFFFF the largest a uint32_t holds; both
  // must fall back to "unknown".
  constexpr Case kCases[] = {
      {0, "unknown"}, {1, "skipped"}, {2, "passed"}, {3, "failed"},
      {4, "unknown"}, {0xFFFF'FFFF, "unknown"},
  };
  for (const Case& c : kCases) {
    // The cast builds results from raw numbers, so the function also meets values beyond the ones
    // it has words for.
    EXPECT_EQ(CheckResultWord(static_cast<network::CheckResult>(c.number)), c.word) << c.number;
  }
}

}  // namespace
}  // namespace kivovpn::snapshot
