// A throwaway network for one test: client, server and "internet" namespaces joined by veth pairs,
// with addresses in 198.18.0.0/15 and routes; everything it made goes when it goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kivovpn::platform {

// What a lab holds besides the IPv4 network every lab has.
struct NetworkLabOptions {
  // IPv6 on the same links (2001:db8:1::/64 client side, 2001:db8:2::/64 server side, the
  // internet host 2001:db8::1), no duplicate address detection, forwarding on.
  bool ipv6 = false;
  // A direct client--server link that stands in for a VPN tunnel: client 198.18.3.2 and
  // 2001:db8:3::2, server 198.18.3.1 and 2001:db8:3::1 (IPv6 only with `ipv6`).
  bool tunnel_link = false;
  // A guest namespace behind the client, as a container, a VM or a device sharing the client's
  // connection: guest 198.18.4.2 (2001:db8:4::2 with `ipv6`) routes everything through the
  // client (198.18.4.1, 2001:db8:4::1), which forwards and masquerades what leaves its other links.
  bool guest = false;
};

// client (198.18.1.2) -- internet (198.18.1.1, 198.18.2.1, host 198.18.0.1) -- server (198.18.2.2)
// The internet namespace routes between the two links; client and server route through it.
class NetworkLab {
 public:
  // Builds the lab; empty (with a reason) when namespaces cannot be made here (not root, no
  // ip tool, no permission). Whatever was made before a failure is removed.
  static std::unique_ptr<NetworkLab> Create(std::string& reason);
  static std::unique_ptr<NetworkLab> Create(const NetworkLabOptions& options, std::string& reason);
  ~NetworkLab();
  NetworkLab(const NetworkLab&) = delete;
  NetworkLab& operator=(const NetworkLab&) = delete;

  const std::string& client() const { return client_; }
  const std::string& internet() const { return internet_; }
  const std::string& server() const { return server_; }
  // Empty without the guest option.
  const std::string& guest() const { return guest_; }

  static constexpr const char* kClientAddress = "198.18.1.2";
  static constexpr const char* kInternetAddress = "198.18.0.1";
  static constexpr const char* kServerAddress = "198.18.2.2";
  static constexpr const char* kClientAddress6 = "2001:db8:1::2";
  static constexpr const char* kInternetAddress6 = "2001:db8::1";
  static constexpr const char* kServerAddress6 = "2001:db8:2::2";
  static constexpr const char* kServerTunnelAddress = "198.18.3.1";
  static constexpr const char* kServerTunnelAddress6 = "2001:db8:3::1";

  // The client's end of the tunnel link (empty without one).
  const std::string& client_tunnel_link() const { return client_tunnel_link_; }
  // The server's end of it: down, the tunnel's peer is gone while the client's end stays.
  const std::string& server_tunnel_link() const { return server_tunnel_link_; }
  // The internet namespace's end of the client's link: all the client sends outside the tunnel
  // link arrives there.
  const std::string& internet_client_link() const { return internet_client_link_; }

 private:
  NetworkLab() = default;
  bool Build(const NetworkLabOptions& options, std::string& reason);
  bool AddIpv6(std::string& reason);
  bool AddTunnelLink(bool ipv6, std::string& reason);
  bool AddGuest(bool ipv6, std::string& reason);

  std::string id_;
  std::string client_tunnel_link_;
  std::string server_tunnel_link_;
  std::string internet_client_link_;
  std::string client_;
  std::string internet_;
  std::string server_;
  std::string guest_;
  bool client_made_ = false;
  bool guest_made_ = false;
  bool internet_made_ = false;
  bool server_made_ = false;
};

// One empty network namespace with loopback up, for code that needs a kernel of its own but no
// network; removed when destroyed.
class ScratchNamespace {
 public:
  static std::unique_ptr<ScratchNamespace> Create(std::string& reason);
  ~ScratchNamespace();
  ScratchNamespace(const ScratchNamespace&) = delete;
  ScratchNamespace& operator=(const ScratchNamespace&) = delete;

  const std::string& name() const { return name_; }

 private:
  ScratchNamespace() = default;
  std::string name_;
};

}  // namespace kivovpn::platform
