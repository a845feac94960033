// The readers of a process's /proc files. Their text is partly chosen by whoever runs the process
// (its command name), so they take any bytes: fuzzed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivovpn::platform {

// The first 4096 bytes at most of /proc/<pid>/<name>, for a file the kernel makes whole at the
// first read ("stat", "status"); empty when it cannot be read (also when the process has gone).
std::optional<std::vector<uint8_t>> ReadProcFile(uint32_t pid, std::string_view name);

// The start time (field 22, clock ticks since boot) of a /proc/<pid>/stat line; empty when the
// line does not hold it as a decimal number. The command name in parentheses may hold spaces,
// ')' and digits: the fields are counted after the last ')'.
std::optional<uint64_t> ParseStartTime(std::span<const uint8_t> stat);

// The command name of a /proc/<pid>/stat line: the bytes between the '(' after the pid and the
// last ')' of the line, whatever they hold; empty when the line has no such pair.
std::optional<std::string> ParseCommandName(std::span<const uint8_t> stat);

// The effective id, the second of the four numbers of the /proc/<pid>/status line that starts
// with `label` ("Uid:" or "Gid:"); empty when there is no such line or it does not hold it.
std::optional<uint32_t> EffectiveId(std::span<const uint8_t> status, std::string_view label);

// The supplementary groups of the /proc/<pid>/status line "Groups:" (none is an empty list); empty
// when there is no such line, its end was not read, or it holds anything but numbers.
std::optional<std::vector<uint32_t>> SupplementaryGroups(std::span<const uint8_t> status);

}  // namespace kivovpn::platform
