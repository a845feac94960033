// The network commands the tunnel setup runs as children: `ip` and `resolvectl` from fixed paths
// with argument lists built only from checked values (addresses, prefixes, an interface that
// exists), never from text, so nothing from outside can change what a command does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "windows/runner/common/diagnostic_words/network_command_kind.h"
#include "windows/runner/platform/network/network_interfaces.h"

namespace kivovpn::network {

enum class CommandProgram : uint8_t { kIp, kResolvectl };

inline constexpr char kIpProgramPath[] = "/bin/ip";
inline constexpr char kResolvectlProgramPath[] = "/usr/bin/resolvectl";

// An interface as commands name it: its index, and the name the kernel gave it, checked to be one
// (1 to 15 characters, none of them blank, '/' or ':', not "." or "..").
struct CommandInterface {
  uint32_t index = 0;
  std::string name;

  // The interface of that index, read now; empty when there is none or its name fails the check.
  static std::optional<CommandInterface> FromIndex(platform::NetworkInterfaces& interfaces,
                                                   uint32_t index);
  static bool IsValidName(const std::string& name);
};

enum class CommandStep : uint8_t { kAdd, kDelete };

// What a delete command removes, for the test whether it is already gone.
struct CommandDeleteTarget {
  enum class Kind : uint8_t { kRoute, kAddress } kind = Kind::kRoute;
  uint32_t interface_index = 0;
  platform::IpPrefix prefix;                    // the route's destination, or the address
  std::optional<platform::IpAddress> next_hop;  // routes only
};

class NetworkCommand {
 public:
  // ip -4|-6 route add|delete <prefix> [via <next hop>] dev <name> [metric <metric>]; the prefix
  // with its host bits cleared. Empty when the families of prefix and next hop differ or the
  // length does not fit the family.
  static std::optional<NetworkCommand> IpRoute(CommandStep step, const platform::IpPrefix& prefix,
                                               const CommandInterface& interface,
                                               const std::optional<platform::IpAddress>& next_hop,
                                               const std::optional<uint32_t>& metric);
  // ip -4|-6 address add|delete <address>/<length> dev <name>.
  static std::optional<NetworkCommand> IpAddr(CommandStep step, const platform::IpPrefix& address,
                                              const CommandInterface& interface);
  // ip link set dev <name> up.
  static NetworkCommand IpLinkUp(const CommandInterface& interface);
  // resolvectl dns <name> <server>... (at least one server), resolvectl revert <name>,
  // resolvectl flush-caches.
  static std::optional<NetworkCommand> ResolvectlDns(
      const CommandInterface& interface, const std::vector<platform::IpAddress>& servers);
  static NetworkCommand ResolvectlRevert(const CommandInterface& interface);
  static NetworkCommand ResolvectlFlushCaches();

  CommandProgram program() const { return program_; }
  const char* ProgramPath() const;
  const std::vector<std::string>& arguments() const { return arguments_; }
  const std::optional<CommandDeleteTarget>& delete_target() const { return delete_target_; }
  // The command line as the log shows it: program path and arguments, separated by blanks.
  std::string ToString() const;

 private:
  NetworkCommand(CommandProgram program, std::vector<std::string> arguments)
      : program_(program), arguments_(std::move(arguments)) {}

  CommandProgram program_;
  std::vector<std::string> arguments_;
  std::optional<CommandDeleteTarget> delete_target_;
};

// What a command's failure is recorded as, by its argument list: route add or delete, address
// add (a set) or delete, link set (interface), DNS set, revert (DNS delete), cache flush; any
// other list is command_other.
NetworkCommandKind ClassifyNetworkCommand(CommandProgram program,
                                          const std::vector<std::string>& arguments);
inline NetworkCommandKind ClassifyNetworkCommand(const NetworkCommand& command) {
  return ClassifyNetworkCommand(command.program(), command.arguments());
}

}  // namespace kivovpn::network
