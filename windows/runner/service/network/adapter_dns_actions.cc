/*
 * Turns DNS changes into actions that log a line and then write to the adapter store under the
 * given paths or run a command. The server and suffix steps end in StoreResult, which maps the
 * store's code to an action result and records a failure in the thread's bound command control.
 * The flush goes through NetworkCommandAction instead, and only when the resolver's runtime
 * directory is found.
 */
#include "windows/runner/service/network/adapter_dns_actions.h"

#include <filesystem>
#include <system_error>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/adapter_dns_servers.h"
#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/service/network/command_control.h"
#include "windows/runner/service/network/network_command_action.h"

namespace kivovpn::network {
namespace {

std::string IndexText(uint32_t interface_index) {
  return "iface_index=[" + std::to_string(interface_index) + "]";
}

// An empty result means success. The kind only labels the recorded failure, so the caller must
// pass the one that matches what it attempted.
ActionResult StoreResult(uint32_t code, NetworkCommandKind kind) {
  if (code == platform::kErrorSuccess) return std::nullopt;
  RecordCommandFailure(kind, code, FailureRecording::kOn);
  return ActionFailure{"adapter DNS store failed: " + std::to_string(code)};
}

}  // namespace

ActionResult AdapterDnsServersAction::Execute(std::ostream& log) {
  log << ToString() << "\n";
  const platform::AdapterDnsServers store(paths_);
  return StoreResult(store.Set(interface_index_, servers_),
                     servers_.empty() ? NetworkCommandKind::kCommandDnsDelete
                                      : NetworkCommandKind::kCommandDnsSet);
}

std::string AdapterDnsServersAction::ToString() const {
  if (servers_.empty()) return "Clear adapter DNS servers " + IndexText(interface_index_);
  std::string servers;
  for (const auto& server : servers_) {
    if (!servers.empty()) servers += ",";
    servers += platform::FormatIpAddress(server);
  }
  return "Set adapter DNS servers " + IndexText(interface_index_) + " dns_servers=[" + servers +
         "]";
}

ActionResult AdapterDomainSuffixAction::Execute(std::ostream& log) {
  log << ToString() << "\n";
  const platform::AdapterDnsServers store(paths_);
  // Removing the suffix is recorded under the set kind too; unlike the servers step, this one has
  // no separate delete kind.
  return StoreResult(
      store.SetDomain(interface_index_, platform::AdapterDomainOrigin::kStatic, suffix_),
      NetworkCommandKind::kCommandDnsSet);
}

std::string AdapterDomainSuffixAction::ToString() const {
  return "Set adapter domain suffix " + IndexText(interface_index_) + " suffix=[" + suffix_ + "]";
}

ActionResult DnsCacheFlushAction::Execute(std::ostream& log) {
  std::error_code error;
  // The path has no leading slash because an absolute right-hand side would replace Root() instead
  // of extending it. With the error_code overload a path that cannot be checked gives false rather
  // than an exception, so the flush is then skipped and the step succeeds.
  if (!std::filesystem::exists(paths_.Root() / "run/systemd/resolve", error)) {
    log << ToString() << ": no resolver cache\n";
    return std::nullopt;
  }
  return NetworkCommandAction(NetworkCommand::ResolvectlFlushCaches()).Execute(log);
}

std::string DnsCacheFlushAction::ToString() const {
  return NetworkCommand::ResolvectlFlushCaches().ToString();
}

}  // namespace kivovpn::network
