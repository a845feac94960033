// The NRPT and DNS policy steps of the tunnel's setup and teardown lists: create this process's
// rules, delete them, and make the resolver follow the rules as they now stand.
#pragma once

#include <cstdint>
#include <string>

#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/service/network/action.h"
#include "windows/runner/service/network/dns_policy_apply.h"
#include "windows/runner/service/network/nrpt_rule_create.h"

namespace kivovpn::network {

class NrptActionCreate : public Action {
 public:
  NrptActionCreate(platform::SystemPaths paths, NrptCreateRequest request)
      : paths_(std::move(paths)), request_(std::move(request)) {}

  // Writes the rules, the exclude rules of the machine's interfaces as they are now included.
  ActionResult Execute(std::ostream& log) override;
  // "NRPT::ActionCreate pid=[<pid>] domains=[...] dns_servers=[...] dnssec=[0|1]".
  std::string ToString() const override { return NrptActionCreateText(request_); }
  const NrptCreateRequest& request() const { return request_; }

 private:
  platform::SystemPaths paths_;
  NrptCreateRequest request_;
};

class NrptActionDelete : public Action {
 public:
  NrptActionDelete(platform::SystemPaths paths, uint32_t owner_pid)
      : paths_(std::move(paths)), owner_pid_(owner_pid) {}

  // Logs its text and a line feed, then removes every rule the owner made.
  ActionResult Execute(std::ostream& log) override;
  // "NRPT::ActionDelete pid=[<pid>]".
  std::string ToString() const override { return NrptActionDeleteText(owner_pid_); }

 private:
  platform::SystemPaths paths_;
  uint32_t owner_pid_;
};

class DnsActionApply : public Action {
 public:
  explicit DnsActionApply(platform::SystemPaths paths) : paths_(std::move(paths)) {}

  // A failure is recorded into the bound command control with its kind and code and gives
  // "Windows DNS settings could not be applied".
  ActionResult Execute(std::ostream& log) override;
  // "DNS::ActionApply".
  std::string ToString() const override { return std::string(kDnsActionApplyText); }

 private:
  platform::SystemPaths paths_;
};

}  // namespace kivovpn::network
