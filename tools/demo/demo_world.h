// The demo's world on this machine: a network lab whose client namespace runs the signed service
// installed in a private machine root (with the real desktop client and its module beside it, as
// an installer lays them out), and whose internet and server namespaces hold the account service
// on its own host name, the name server that answers it, one WireGuard peer and one OpenVPN
// server behind three locations, and a page only a tunnel reaches. Made whole or not at all;
// everything goes with it. For the demo program and the tests that drive the product through it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kivovpn::platform {
class NetworkLab;
}
namespace kivovpn::host::testing {
class ServiceInNamespace;
}
namespace kivovpn::account_service {
class AccountService;
}

namespace kivovpn::demo {

inline constexpr char kApiHost[] = "api.kivovpn.test";
inline constexpr char kDemoEmail[] = "demo@kivovpn.test";
inline constexpr char kDemoPassword[] = "demo-password";
// On the internet namespace's loopback, apart from the lab's internet host that tests probe.
inline constexpr char kApiAddress[] = "198.18.0.10";
inline constexpr char kNameServerAddress[] = "198.18.0.53";
// On the server namespace's loopback: no route leads there but a tunnel's.
inline constexpr char kPageAddress[] = "10.99.0.80";
inline constexpr uint16_t kPagePort = 80;

struct DemoLocation {
  std::string id;
  std::string display_name;
  std::vector<std::string> protocols;
};

// WireGuard only, both protocols, OpenVPN only.
const std::vector<DemoLocation>& DemoLocations();

struct DemoWorldOptions {
  // The desktop client's module put beside it as data/app.so (the product's, or a test's).
  std::filesystem::path module;
  // The user who runs the desktop client: their home and session folder are made in the root.
  uint32_t client_uid = 0;
  // When set, a login account of this name is made for the client (client_uid is then its own)
  // and removed with the world: the demo's user when no person's account is at hand.
  std::string new_client_user = {};
};

// The processes whose network namespace is one of the named ones, as /proc shows them.
std::set<int> ProcessesInNamespaces(const std::vector<std::string>& names);

class DemoWorld {
 public:
  // Empty with the reason when any part could not be made; what was made is gone by then.
  static std::unique_ptr<DemoWorld> Build(const DemoWorldOptions& options, std::string& reason);
  // The page, name servers and account service first, then the peers, the service (uninstalled
  // while its namespace stands), the lab and its namespaces, the machine root.
  ~DemoWorld();
  DemoWorld(const DemoWorld&) = delete;
  DemoWorld& operator=(const DemoWorld&) = delete;

  platform::NetworkLab& lab();
  host::testing::ServiceInNamespace& service();
  account_service::AccountService& account_service();
  const std::filesystem::path& root() const;
  uint32_t client_uid() const;
  std::filesystem::path client_program() const;
  std::string api_origin() const { return std::string("https://") + kApiHost; }
  std::string page_url() const;
  // The WireGuard peer's and the OpenVPN server's ends of their tunnels.
  std::string wireguard_server_address() const;
  std::string openvpn_server_address() const;

  // The page fetched by `uid` from the client's namespace, as that user's browser would; empty
  // when it could not be reached.
  std::string FetchPage(uint32_t uid) const;

  // KEY='value' lines a shell can read: where everything is.
  std::string Description() const;

 private:
  struct Parts;
  DemoWorld();
  bool Make(const DemoWorldOptions& options, std::string& reason);

  std::unique_ptr<Parts> parts_;
};

}  // namespace kivovpn::demo
