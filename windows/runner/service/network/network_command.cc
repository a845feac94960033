/*
 * Builds the argument lists for `ip` and `resolvectl` and sorts such lists into the kinds a
 * failure is recorded as. Callers first get a CommandInterface, whose name comes from the system
 * and is checked, then pass it to a factory that returns the finished command, or nothing when the
 * values do not fit together. Route and address deletes also carry a target in typed form, so a
 * later check need not read the arguments back. The classifier works on the plain list alone, so
 * its words must stay in step with those the factories write.
 */
#include "windows/runner/service/network/network_command.h"

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/service/network/canonical_prefix.h"

namespace kivovpn::network {
namespace {

constexpr size_t kMaxInterfaceName = 15;

std::string FamilySwitch(platform::IpFamily family) {
  return family == platform::IpFamily::kIpv6 ? "-6" : "-4";
}

std::string PrefixText(const platform::IpPrefix& prefix) {
  return platform::FormatIpAddress(prefix.address) + "/" + std::to_string(prefix.length);
}

// Checked before a prefix is used: a length of 33 is refused for IPv4 but fits IPv6.
bool Fits(const platform::IpPrefix& prefix) {
  return prefix.length <= MaxPrefixLength(prefix.address.family);
}

const char* StepWord(CommandStep step) { return step == CommandStep::kAdd ? "add" : "delete"; }

}  // namespace

// The name becomes a single argument and is also shown in the blank-separated log line, so blanks
// and NUL are refused along with '/' and ':'.
bool CommandInterface::IsValidName(const std::string& name) {
  if (name.empty() || name.size() > kMaxInterfaceName || name == "." || name == "..") return false;
  for (const char c : name) {
    if (c == '/' || c == ':' || c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
        c == '\v' || c == '\f') {
      return false;
    }
  }
  return true;
}

std::optional<CommandInterface> CommandInterface::FromIndex(platform::NetworkInterfaces& interfaces,
                                                            uint32_t index) {
  platform::NetworkLink link;
  // Index 0 is never a real interface, so it is refused before the lookup.
  if (index == 0 || interfaces.LinkByIndex(index, link) != platform::kErrorSuccess ||
      !IsValidName(link.name)) {
    return std::nullopt;
  }
  return CommandInterface{index, link.name};
}

std::optional<NetworkCommand> NetworkCommand::IpRoute(
    CommandStep step, const platform::IpPrefix& prefix, const CommandInterface& interface,
    const std::optional<platform::IpAddress>& next_hop, const std::optional<uint32_t>& metric) {
  if (!Fits(prefix) || (next_hop && next_hop->family != prefix.address.family)) {
    return std::nullopt;
  }
  const platform::IpPrefix destination = ClearHostBits(prefix);
  std::vector<std::string> arguments{FamilySwitch(prefix.address.family), "route", StepWord(step),
                                     PrefixText(destination)};
  if (next_hop) {
    arguments.push_back("via");
    arguments.push_back(platform::FormatIpAddress(*next_hop));
  }
  // The device is named even when a next hop is given, which ties the route to this interface.
  arguments.push_back("dev");
  arguments.push_back(interface.name);
  if (metric) {
    arguments.push_back("metric");
    arguments.push_back(std::to_string(*metric));
  }
  if (step == CommandStep::kAdd) {
    // Marked as ours, so the start-up clean-up finds it when its process ended without teardown.
    arguments.push_back("proto");
    arguments.push_back(std::to_string(platform::kOwnRouteProtocol));
  }
  NetworkCommand command(CommandProgram::kIp, std::move(arguments));
  // The target holds the cleared destination, the same one the command names, so a comparison with
  // existing routes can match. It leaves out the metric.
  if (step == CommandStep::kDelete) {
    command.delete_target_ = CommandDeleteTarget{CommandDeleteTarget::Kind::kRoute, interface.index,
                                                 destination, next_hop};
  }
  return command;
}

std::optional<NetworkCommand> NetworkCommand::IpAddr(CommandStep step,
                                                     const platform::IpPrefix& address,
                                                     const CommandInterface& interface) {
  if (!Fits(address)) return std::nullopt;
  NetworkCommand command(CommandProgram::kIp,
                         {FamilySwitch(address.address.family), "address", StepWord(step),
                          PrefixText(address), "dev", interface.name});
  if (step == CommandStep::kDelete) {
    command.delete_target_ = CommandDeleteTarget{CommandDeleteTarget::Kind::kAddress,
                                                 interface.index, address, std::nullopt};
  }
  return command;
}

NetworkCommand NetworkCommand::IpLinkUp(const CommandInterface& interface) {
  return NetworkCommand(CommandProgram::kIp, {"link", "set", "dev", interface.name, "up"});
}

std::optional<NetworkCommand> NetworkCommand::ResolvectlDns(
    const CommandInterface& interface, const std::vector<platform::IpAddress>& servers) {
  // With no server after the name, `resolvectl dns` would only show the current servers and set
  // nothing.
  if (servers.empty()) return std::nullopt;
  std::vector<std::string> arguments{"dns", interface.name};
  for (const auto& server : servers) arguments.push_back(platform::FormatIpAddress(server));
  return NetworkCommand(CommandProgram::kResolvectl, std::move(arguments));
}

NetworkCommand NetworkCommand::ResolvectlRevert(const CommandInterface& interface) {
  return NetworkCommand(CommandProgram::kResolvectl, {"revert", interface.name});
}

NetworkCommand NetworkCommand::ResolvectlFlushCaches() {
  return NetworkCommand(CommandProgram::kResolvectl, {"flush-caches"});
}

const char* NetworkCommand::ProgramPath() const {
  return program_ == CommandProgram::kIp ? kIpProgramPath : kResolvectlProgramPath;
}

std::string NetworkCommand::ToString() const {
  std::string line = ProgramPath();
  for (const auto& argument : arguments_) line += " " + argument;
  return line;
}

NetworkCommandKind ClassifyNetworkCommand(CommandProgram program,
                                          const std::vector<std::string>& arguments) {
  // Gives an empty word past the end, so the tests below need no bounds checks and a short list
  // simply matches nothing.
  const auto word = [&](size_t i) -> std::string_view {
    return i < arguments.size() ? std::string_view(arguments[i]) : std::string_view();
  };
  if (program == CommandProgram::kResolvectl) {
    if (arguments.size() == 1 && word(0) == "flush-caches")
      return NetworkCommandKind::kCommandDnsFlush;
    // Three arguments at least: the word, the interface and one server.
    if (arguments.size() >= 3 && word(0) == "dns") return NetworkCommandKind::kCommandDnsSet;
    if (arguments.size() == 2 && word(0) == "revert") return NetworkCommandKind::kCommandDnsDelete;
    return NetworkCommandKind::kCommandOther;
  }
  // The family switch is optional because link commands are built without one; `first` is where
  // the object word stands.
  const size_t first = word(0) == "-4" || word(0) == "-6" ? 1 : 0;
  const std::string_view object = word(first);
  const std::string_view verb = word(first + 1);
  // Object, verb and at least one operand are required, so "-4 route add" with nothing after it is
  // kCommandOther.
  if (arguments.size() < first + 3) return NetworkCommandKind::kCommandOther;
  if (object == "route") {
    if (verb == "add") return NetworkCommandKind::kCommandRouteAdd;
    if (verb == "delete") return NetworkCommandKind::kCommandRouteDelete;
  } else if (object == "address") {
    // "replace" counts as a set too, although IpAddr writes only "add" or "delete".
    if (verb == "add" || verb == "replace") return NetworkCommandKind::kCommandAddressSet;
    if (verb == "delete") return NetworkCommandKind::kCommandAddressDelete;
  } else if (object == "link" && verb == "set") {
    return NetworkCommandKind::kCommandInterface;
  }
  return NetworkCommandKind::kCommandOther;
}

}  // namespace kivovpn::network
