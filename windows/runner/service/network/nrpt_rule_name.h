// The names of this system's NRPT rule keys: they carry the owning process's identity (pid and
// start time), so each process removes exactly its own rules and a later start finds the orphans.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "windows/runner/platform/ipc/process.h"

namespace kivovpn::network {

// "KivoVPNDNSRoutingV1-<pid>-<start time>" and, for an exclude rule, "-X<index>". The start time is
// ProcessIdentity::start_time (clock ticks since boot, as /proc gives it): the one number that,
// with the pid, names a single process of the machine's run.
std::string FormatNrptRuleName(const platform::ProcessIdentity& owner,
                               std::optional<uint32_t> index);

// The identity of the current process, only when `owner_pid` is its pid and its start time reads
// and is not zero (a rule named after anything else could never be told apart or removed).
std::optional<platform::ProcessIdentity> CurrentNrptRuleOwner(uint32_t owner_pid);

struct ParsedNrptRuleName {
  platform::ProcessIdentity owner;
  std::optional<uint32_t> index;  // set for an exclude rule
};

// A subkey name as the store lists it: a rule name of this system exactly (numbers without leading
// zeros, pid and start time not zero, "X" before the index), else nothing, so another product's
// keys are never touched.
std::optional<ParsedNrptRuleName> ParseNrptRuleName(std::span<const uint8_t> name);
std::optional<ParsedNrptRuleName> ParseNrptRuleName(std::string_view name);

}  // namespace kivovpn::network
