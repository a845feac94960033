// The names of the filter engine's tables (all of family inet): the persistent one, its guard (an
// owner table with the same rules, held by the service for its life, one per network namespace),
// the boot table and the process permit tables, one per process, named by the prefix and the
// process id.
#pragma once

#include <string_view>

namespace kivovpn::platform {

inline constexpr std::string_view kNftPersistentTable = "kivovpn";
inline constexpr std::string_view kNftGuardTable = "kivovpn_guard";
inline constexpr std::string_view kNftProcessTablePrefix = "kivovpn_process_";
inline constexpr std::string_view kNftBootTable = "kivovpn_boot";

}  // namespace kivovpn::platform
