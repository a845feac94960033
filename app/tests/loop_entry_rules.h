// The module's rule for what the event loop may call: a delay goes through the runtime's
// TimerService and a signal reaches a member slot or a guarded handler, never a raw lambda, since
// a failure thrown there would reach the loop and abort the desktop client.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kivovpn::app::testing {

struct LoopEntryViolation {
  int line = 0;
  std::string rule;  // "QTimer::singleShot" or "connect to a functor"
};

// The source with comments, string and character literals blanked out (line breaks kept), so
// the rule reads only code.
std::string BlankCommentsAndLiterals(std::string_view source);

// Every raw QTimer::singleShot, and every connect whose slot is neither a pointer to member nor
// a SLOT()/SIGNAL() name (a lambda, a named functor, a bound call), in `source`.
std::vector<LoopEntryViolation> FindLoopEntryViolations(std::string_view source);

// Whether the rule covers `relative` (a path under app/): not the runtime's timer service and
// guarded connection, which hand the loop its callbacks behind their own catch, nor test code
// (tests/, testing/, bench/, fuzz/), which never runs in the product.
bool LoopEntryRuleCovers(const std::filesystem::path& relative);

}  // namespace kivovpn::app::testing
