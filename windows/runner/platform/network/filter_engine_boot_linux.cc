// The boot table: its own inet table, so that it never mixes with the persistent table that the
// service rebuilds, and so that one "delete table" takes all of it away.
#include <linux/netfilter/nf_tables.h>

#include <string>
#include <string_view>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/filter_engine.h"
#include "windows/runner/platform/network/filter_engine_boot_linux.h"
#include "windows/runner/platform/network/nft_table_flags_linux.h"
#include "windows/runner/platform/network/nft_table_names_linux.h"

namespace kivovpn::platform {

namespace {

constexpr std::string_view kBootTable = kNftBootTable;
// Ahead of every other table of ours: at boot it is the only one, and a boot table loaded by hand
// beside a running service still decides first.
constexpr int kBootPriority = -20;

std::string BootTable() { return "inet " + std::string(kBootTable); }

}  // namespace

std::string BootTableDeletion() {
  // Added first so that the delete never meets a missing table.
  return "add table " + BootTable() + "\ndelete table " + BootTable() + "\n";
}

uint32_t FilterEngine::LoadBootTable(std::span<const FilterRule> rules) {
  if (rules.empty()) {
    last_error_text_ = "a boot table without rules";
    return kErrorInvalidParameter;
  }
  const std::string t = BootTable();
  std::string text = BootTableDeletion() + "add table " + t + "\n";
  // What routes through the machine passes the forward hook alone.
  for (const auto& [chain, hook] : {std::pair{"inbound", "input"}, std::pair{"outbound", "output"},
                                    std::pair{"forward", "forward"}}) {
    text += "add chain " + t + " " + chain + " { type filter hook " + hook + " priority " +
            std::to_string(kBootPriority) + "; policy accept; }\n";
  }
  for (const FilterRule& rule : rules) {
    if (rule.table != FilterTable::kPersistent || rule.action != FilterAction::kBlock) {
      last_error_text_ = "the boot table holds blocks only";
      return kErrorInvalidParameter;
    }
    std::string statement;
    std::string reason;
    if (const uint32_t error = RenderFilterRule(rule, statement, reason); error != kErrorSuccess) {
      last_error_text_ = reason;
      return error;
    }
    // Like a process table, the boot table holds its rules in the hooked chains themselves.
    const char* chain = FilterRuleChain(FilterTable::kProcess, rule.direction);
    text += "add rule " + t + " " + chain + " " + statement + "\n";
  }
  return Run(text, NftOutput::kIgnored, nullptr);
}

uint32_t FilterEngine::BootTableExists(bool& exists) {
  exists = false;
  uint32_t flags = 0;
  const uint32_t error = TableFlags(std::string(kBootTable), flags);
  if (error == kErrorNotFound) return kErrorSuccess;
  if (error == kErrorSuccess) exists = true;
  return error;
}

}  // namespace kivovpn::platform
