// The server side of a WireGuard lab, set up by hand as an operator would: a wireguard-go device in
// the lab's server namespace that knows one client key, or learns it later as an account service
// grants it, and the keys and names the tests need.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "windows/runner/platform/ipc/testing/test_child.h"
#include "windows/runner/platform/network/testing/lab_packet.h"
#include "windows/runner/platform/network/testing/network_lab.h"

namespace kivovpn::wireguard::testing {

inline constexpr uint16_t kPeerPort = 51820;
inline constexpr const char* kPeerTunnelAddress = "10.77.0.1";
inline constexpr const char* kClientTunnelAddress = "10.77.0.2";

// The tunnel's own datagram from the lab's client to this peer: all that may leave the client
// while a WireGuard tunnel holds its kill switch.
inline bool IsDatagramToPeer(const platform::LabPacket& packet) {
  return packet.protocol == 17 && packet.source == platform::NetworkLab::kClientAddress &&
         packet.destination == platform::NetworkLab::kServerAddress &&
         packet.destination_port == kPeerPort;
}

struct KeyPair {
  std::string private_key;  // Base64
  std::string public_key;
};
KeyPair MakeKeyPair();

// A name no other test or run uses: the peers' wireguard-go control sockets share the machine's
// folder.
std::string UniqueName(const char* prefix);

// Whether a wireguard-go process in the named network namespace serves the interface (its command
// line names it): tests side by side run devices of one name, each in a namespace of its own.
bool DeviceProcessRuns(const std::string& namespace_name, const std::string& interface_name);

// A command run in a namespace through `ip netns exec`; its output.
std::string InNamespace(const std::string& name, const std::vector<std::string>& command);

class ServerPeer {
 public:
  // Ended as the tunnel service ends its own device, so that it removes its control socket.
  ~ServerPeer() { Stop(); }

  // Its private key goes to the device from a root-only file in `folder`, never a command line.
  // Without a client key the device starts with no peer.
  bool Start(const platform::NetworkLab& lab, const std::filesystem::path& folder,
             const KeyPair& keys, const std::string& client_public_key, std::string& reason);
  // Lets the client key in through `allowed_ip` (a CIDR) on the running device, over its control
  // socket: no process is started, so a caller holding a lock waits only for the device's answer.
  bool AddPeer(const std::string& client_public_key, const std::string& allowed_ip,
               std::string& reason);
  // The peer disappears: its device and process end.
  void Stop();

 private:
  std::string name_;
  std::unique_ptr<platform::TestChild> process_;
};

}  // namespace kivovpn::wireguard::testing
