// The fire-and-forget entries whose operation passes its failure on by design: each gets an area
// of its own, so a failure caught there is told apart from a fault caught at any other entry.
#pragma once

namespace kivovpn::app {

// The user's sign-out: a failure of its tunnel steps reaches the caller.
inline constexpr char kSignOutEntryArea[] = "sign_out";
// The saved session's recovery, by the user's retry or the retry timer: its failure, once traced,
// reaches the caller.
inline constexpr char kSavedSessionRecoveryEntryArea[] = "saved_session_recovery";
// The exit confirmation: a failure to quit other than the desktop client's own reaches the caller.
inline constexpr char kExitEntryArea[] = "exit";

}  // namespace kivovpn::app
