/*
 * Deletes stale NRPT rules and applies the DNS policy again only if a rule was deleted.
 */
#include "windows/runner/service/network/dns_policy_cleanup.h"

#include <sstream>

#include "windows/runner/service/network/dns_policy_apply.h"
#include "windows/runner/service/network/nrpt_rule_removal.h"

namespace kivovpn::network {

bool CleanupStaleDnsPolicy(const platform::SystemPaths& paths) {
  const StaleNrptRuleRemoval removal = RemoveStaleNrptRules(paths);
  if (!removal.deleted) return removal.complete;
  std::ostringstream dropped;
  // The apply stands first so that it still runs when some rules could not be removed.
  return !ApplyDnsPolicy(paths, dropped) && removal.complete;
}

}  // namespace kivovpn::network
