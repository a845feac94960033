// One state and its plaintext written out by hand, field by field: the fixed point of the file
// format's tests.
#pragma once

#include <string_view>

#include "windows/runner/client/diagnostics/pending_store_state.h"

namespace kivovpn::client::diagnostics {

inline constexpr std::string_view kGoldenPlaintextHex =
    "4b49564449414731"               // KIVDIAG1
    "0600000000000000 616363742d31"  // account "acct-1"
    "0100000000000000"               // consent on
    "0100000000000000"               // notice version
    "0068e5cf8b010000"               // clock high water 1700000000000
    "0000000000000000"               // no retry-after
    "0100000000000000"               // one report
    "2400000000000000 30313233616263642d303030302d343030302d383030302d303030303030303030303261"
    "0200000000000000 7b7d"               // body "{}"
    "0068e5cf8b010000"                    // created 1700000000000
    "80561cd08b010000"                    // expires 1700003600000
    "0100000000000000"                    // manual
    "0200000000000000"                    // attempts
    "0100000000000000"                    // automatic attempts
    "0000000000000000"                    // no next attempt
    "0000000000000000"                    // not paused
    "0000000000000000"                    // no terminal code
    "0100000000000000"                    // one rate attempt
    "1864e5cf8b010000 0100000000000000";  // at 1699999999000, automatic

inline PendingStoreState GoldenState() {
  PendingStoreState state;
  state.account_id = "acct-1";
  state.automatic_consent = true;
  state.clock_high_water = 1'700'000'000'000;
  PendingReport report;
  report.report_id = "0123abcd-0000-4000-8000-00000000002a";
  report.body.assign(std::string_view("{}").begin(), std::string_view("{}").end());
  report.created_at = 1'700'000'000'000;
  report.expires_at = 1'700'003'600'000;
  report.attempts = 2;
  report.automatic_attempts = 1;
  state.reports.push_back(std::move(report));
  state.rate_attempts.push_back({.at = 1'699'999'999'000, .automatic = true});
  return state;
}

}  // namespace kivovpn::client::diagnostics
