/*
 * Builds a complete VPN setting out of network namespaces, with the client, the server and the
 * internet each in its own. Build calls Make, which prepares the private root before the service
 * is installed, then adds addresses and routes, and last starts the peers, account service, name
 * servers and page that rely on them. Each piece is stored in Parts as soon as it is made, so a
 * failure at any step leaves the destructor to undo just what exists. The accessors, FetchPage and
 * Description read from the same Parts and need a world that was made in full.
 */
#include "tools/demo/demo_world.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "app/testing/driver/testing/driver_client.h"
#include "app/testing/driver/testing/lab_provisioner.h"
#include "tools/account-service/account_service.h"
#include "tools/demo/demo_user.h"
#include "tools/demo/tunnel_page.h"
#include "tools/test_pki/test_chain_pki.h"
#include "windows/runner/common/account_service/api_host_name.h"
#include "windows/runner/common/registry_paths.h"
#include "windows/runner/ovpn/testing/openvpn_test_server.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/adapter_dns_servers.h"
#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/platform/network/network_interfaces.h"
#include "windows/runner/platform/network/testing/lab_command.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/platform/registry/registry.h"
#include "windows/runner/service/host/tests/service_in_namespace.h"
#include "windows/runner/service/wireguard/dns_query.h"
#include "windows/runner/service/wireguard/testing/dns_message_builder.h"
#include "windows/runner/service/wireguard/testing/scripted_dns_server.h"
#include "windows/runner/service/wireguard/testing/wireguard_peer.h"

namespace kivovpn::demo {
namespace {

namespace fs = std::filesystem;
using platform::NetworkLab;

// The https default, since api_origin() names no port.
constexpr uint16_t kApiPort = 443;
// Where the servers hand their clients' tunnel addresses from, routed back by the internet.
constexpr const char* kTunnelNetworks[] = {"10.77.0.0/24", "10.8.0.0/24"};

// The name server's answers: the account service's host, nothing else.
wireguard::DnsScript ApiHostAnswers() {
  // Names are compared without a trailing dot and in lower case, so "API.kivovpn.test." matches
  // too, while the record repeats the name as it was asked. Another name, or another type such as
  // AAAA, gets a reply with no address in it.
  return [](const wireguard::ReceivedDnsQuery& query) {
    auto reply = wireguard::DnsMessageBuilder::Reply(query.id, query.name, query.type);
    std::string name = query.name;
    if (!name.empty() && name.back() == '.') name.pop_back();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == kApiHost && query.type == wireguard::kDnsTypeA) {
      reply.A(query.name, kApiAddress);
    }
    return wireguard::ScriptedDnsReply{reply.Build(), std::nullopt};
  };
}

// The command needs at least two words, because the failure text quotes the first two: a failed
// "ip -n ..." is reported as "ip -n...: " and the command's output. The reason is left alone on
// success.
bool Run(const std::vector<std::string>& command, std::string& reason) {
  std::string output;
  if (platform::RunLabCommand(command, &output) == platform::kErrorSuccess) return true;
  reason = command.front() + " " + command[1] + "...: " + output;
  return false;
}

// The authority's certificate under its subject-hash name in the root's trust store, where the
// desktop client's check of the service's certificate looks.
bool TrustAuthority(const fs::path& root, const std::string& pem, std::string& reason) {
  // The BIO reads straight from pem's memory without copying it, so pem has to outlive it.
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  const std::unique_ptr<X509, decltype(&X509_free)> certificate(
      bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
  if (!certificate) {
    reason = "the account service's authority is unreadable";
    return false;
  }
  // The hash is 32 bits, so the name is eight hex digits, ".0" and the terminator: 11 of the 16
  // bytes. OpenSSL looks certificates up by this hash, and the number after the dot tells apart
  // those that share one.
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certificate.get()));
  const fs::path folder = root / "etc/ssl/certs";
  std::error_code error;
  fs::create_directories(folder, error);
  // Modes are set explicitly because the umask may have narrowed them, and the desktop client,
  // running as another user, must be able to walk down to the certificate.
  for (const fs::path& made : {root / "etc", root / "etc/ssl", folder}) {
    fs::permissions(made, fs::perms(0755), error);
  }
  // The temporary stream closes at the end of this statement, so the file is written out before
  // its mode is set and its presence checked.
  std::ofstream(folder / name) << pem;
  fs::permissions(folder / name, fs::perms(0644), error);
  if (!fs::exists(folder / name)) {
    reason = "cannot write the trusted authority";
    return false;
  }
  return true;
}

// The root's login range is the machine's, by which useradd numbered the demo's user: the
// service's pipe admits the same accounts as the machine would.
bool UseMachineLoginRange(const platform::SystemPaths& paths, std::string& reason) {
  const fs::path machine = "/etc/login.defs";
  std::error_code error;
  // A machine without the file is no error: nothing is copied and the root goes without one.
  if (!fs::exists(machine, error)) return true;
  fs::create_directories(paths.LoginDefinitions().parent_path(), error);
  if (!fs::copy_file(machine, paths.LoginDefinitions(), fs::copy_options::overwrite_existing,
                     error)) {
    reason = "cannot copy the machine's login.defs into the root: " + error.message();
    return false;
  }
  fs::permissions(paths.LoginDefinitions(), fs::perms(0644), error);
  return true;
}

bool SetProductValue(const platform::SystemPaths& paths, std::string_view name,
                     std::string_view value, std::string& reason) {
  platform::RegistryKey key;
  // The value is set only if the key could be created or opened; either failure gives the same
  // reason.
  if (platform::RegistryHive::LocalMachine(paths).CreateKey(
          common::kProductKeyPath, platform::RegistryKeyOption::kNonVolatile, key) !=
          platform::kErrorSuccess ||
      key.SetValue(name, platform::kRegSz,
                   {reinterpret_cast<const uint8_t*>(value.data()), value.size()}) !=
          platform::kErrorSuccess) {
    reason = "cannot set " + std::string(name) + " in the root's registry store";
    return false;
  }
  return true;
}

// The client's link (the one holding the lab's client address) asks the world's name server,
// as a network's DHCP would have it.
bool UseWorldNameServer(const NetworkLab& lab, const platform::SystemPaths& paths,
                        std::string& reason) {
  // Linux never numbers an interface 0, so 0 stands for "not found". Failing to open the
  // interfaces, failing to list them and finding no matching address all leave it so, and the one
  // check after the thread covers them.
  uint32_t index = 0;
  // Interfaces are listed for the calling thread's namespace, so the search has to run inside the
  // client's.
  platform::RunInNamespaceThread(lab.client(), [&] {
    uint32_t error = platform::kErrorSuccess;
    const auto interfaces = platform::NetworkInterfaces::Open(error);
    std::vector<platform::UnicastAddress> addresses;
    if (!interfaces || interfaces->ListUnicastAddresses(addresses) != platform::kErrorSuccess) {
      return;
    }
    const platform::IpAddress client = *platform::ParseIpAddress(NetworkLab::kClientAddress);
    for (const platform::UnicastAddress& row : addresses) {
      if (row.address.address == client) index = row.interface_index;
    }
  });
  const std::vector<platform::IpAddress> servers{*platform::ParseIpAddress(kNameServerAddress)};
  if (index == 0 ||
      platform::AdapterDnsServers(paths).Set(index, servers) != platform::kErrorSuccess) {
    reason = "cannot give the client's link its name server";
    return false;
  }
  return true;
}

// Makes a fresh authority for each world and a server certificate for kApiHost signed by it. The
// chain served holds the server certificate alone; the authority goes back to the caller as PEM,
// to be put in the root's trust store, and its key is dropped on return.
account_service::ServerIdentity ApiIdentity(std::string& authority_pem) {
  test_pki::TestCertificate authority = test_pki::IssueCertificate(
      test_pki::AuthorityTemplate("KivoVPN demo account service CA"), nullptr);
  test_pki::TestCertificate server =
      test_pki::IssueCertificate(test_pki::ServerTemplate(kApiHost), &authority);
  authority_pem = test_pki::ToPem(authority.certificate.get());
  account_service::ServerIdentity identity;
  identity.key = std::move(server.key);
  identity.chain.push_back(std::move(server.certificate));
  return identity;
}

}  // namespace

// Works in two steps: enters each namespace to learn its identity, then compares the identity of
// every numbered process in /proc with those. A namespace that cannot be read adds nothing, so no
// process is found for it.
std::set<int> ProcessesInNamespaces(const std::vector<std::string>& names) {
  std::set<std::string> identities;
  for (const std::string& name : names) {
    platform::RunInNamespaceThread(name, [&] {
      std::error_code error;
      // A namespace belongs to a thread, and /proc/self would show the main thread's. The link's
      // text has the form "net:[number]", equal for all who share the namespace.
      const fs::path link = fs::read_symlink("/proc/thread-self/ns/net", error);
      if (!error) identities.insert(link.string());
    });
  }
  std::set<int> found;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename().string();
    // Skips entries that are not processes, such as "self" or "meminfo".
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;
    const fs::path link = fs::read_symlink(entry.path() / "ns/net", gone);
    // A process may end between the listing and this read, or its link may be unreadable; it is
    // then left out.
    if (!gone && identities.contains(link.string())) found.insert(std::stoi(pid));
  }
  return found;
}

const std::vector<DemoLocation>& DemoLocations() {
  // Make takes the country code from the first two letters of the id and the city from what
  // follows " - " in the display name, so a new entry must keep both forms.
  static const std::vector<DemoLocation> kLocations = {
      {"ch-zrh", "Switzerland - Zurich", {"wireguard"}},
      {"de-fra", "Germany - Frankfurt", {"wireguard", "openvpn"}},
      {"fr-par", "France - Paris", {"openvpn"}},
  };
  return kLocations;
}

// Declared in the order they are made; they go in the reverse one.
struct DemoWorld::Parts {
  // Removed last, once nothing of the world runs as it.
  std::unique_ptr<DemoUser> user;
  std::unique_ptr<NetworkLab> lab;
  std::unique_ptr<host::testing::ServiceInNamespace> service;
  // Made along with Parts, before the peer starts, since the peer and the provisioner must use the
  // same pair.
  wireguard::testing::KeyPair peer_keys = wireguard::testing::MakeKeyPair();
  std::unique_ptr<wireguard::testing::ServerPeer> peer;
  std::unique_ptr<ovpn::testing::OpenVpnTestServer> openvpn_server;
  std::unique_ptr<app::driver::testing::LabProvisioner> provisioner;
  std::unique_ptr<account_service::AccountService> account_service;
  std::vector<std::unique_ptr<wireguard::ScriptedDnsServer>> name_servers;
  std::unique_ptr<TunnelPage> page;
  uint32_t client_uid = 0;

  ~Parts() {
    // Also runs for a half-made world, whose later members are still null; resetting those does
    // nothing, and only Stop needs a check. The account service was built on the provisioner, and
    // the provisioner on both peers, so each goes before what it was handed. The user is not reset
    // here: as a member it is destroyed after this body, once the processes have had time to end.
    page.reset();
    name_servers.clear();
    if (account_service) account_service->Stop();
    account_service.reset();
    provisioner.reset();
    openvpn_server.reset();
    peer.reset();
    EndService();
    lab.reset();
  }

  // The service's processes (it and its supervisor, in the client's namespace) may still write to
  // the root's registry store for a moment after the uninstall: the root goes again once they did.
  void EndService() {
    if (!service) return;
    // The path is copied and the processes are listed before the reset, because the service object
    // that knows the root is gone after it.
    const fs::path root = service->root().path();
    std::set<int> running = lab ? ProcessesInNamespaces({lab->client()}) : std::set<int>{};
    service.reset();
    // Waits for the processes noted above, at most 200 rounds of 50 ms, about ten seconds; then
    // the root is removed even if some still run.
    for (int poll = 0; poll < 200 && !running.empty(); ++poll) {
      std::erase_if(running, [](int pid) { return !fs::exists("/proc/" + std::to_string(pid)); });
      if (!running.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The error code form does not throw on a failed removal, which matters as this runs within a
    // destructor.
    std::error_code error;
    fs::remove_all(root, error);
  }
};

DemoWorld::DemoWorld() : parts_(std::make_unique<Parts>()) {}
// Defined here and not in the header, because destroying the unique_ptr needs Parts to be a
// complete type.
DemoWorld::~DemoWorld() = default;

std::unique_ptr<DemoWorld> DemoWorld::Build(const DemoWorldOptions& options, std::string& reason) {
  // On a false return or an exception, this pointer goes out of scope and its destructor takes
  // down whatever Make had finished. An exception's text becomes the reason, so callers see one
  // kind of failure.
  std::unique_ptr<DemoWorld> world(new DemoWorld());
  try {
    if (!world->Make(options, reason)) return nullptr;
  } catch (const std::exception& error) {
    reason = error.what();
    return nullptr;
  }
  return world;
}

// The order matters: the lab gives the namespaces the others run in, addresses must exist before
// anything binds to them, and the peers must run before the provisioner and the name servers use
// them. Each step returns false with the reason set.
bool DemoWorld::Make(const DemoWorldOptions& options, std::string& reason) {
  Parts& p = *parts_;
  p.client_uid = options.client_uid;
  if (!options.new_client_user.empty()) {
    p.user = DemoUser::Make(options.new_client_user, reason);
    if (!p.user) return false;
    // A newly made user's uid replaces the one in the options.
    p.client_uid = p.user->uid();
  }
  // The world's tunnels have the product's adapter names in its own namespace, their control
  // sockets in its own root: it shares them with no other world, test or tunnel of the machine.
  p.lab = NetworkLab::Create({.ipv6 = true}, reason);
  if (!p.lab) return false;
  const NetworkLab& lab = *p.lab;

  p.service = std::make_unique<host::testing::ServiceInNamespace>(lab.client());
  const platform::SystemPaths& paths = p.service->root().paths();
  // What the machine says of the account service before the service starts, which reads its host
  // name once.
  std::string authority_pem;
  // The identity is kept until it is moved into the account service's options below, while its
  // authority has to be trusted in the root already now.
  account_service::ServerIdentity identity = ApiIdentity(authority_pem);
  if (!TrustAuthority(p.service->root().path(), authority_pem, reason) ||
      !UseMachineLoginRange(paths, reason) ||
      !SetProductValue(paths, wireguard::kApiHostValueName, kApiHost, reason) ||
      !UseWorldNameServer(lab, paths, reason)) {
    return false;
  }
  if (const auto installed = p.service->Install(); !installed) {
    reason = std::string("the service did not install: ") + installed.message();
    return false;
  }
  if (const auto placed = app::driver::testing::InstallDriver(*p.service, options.module);
      !placed) {
    reason = std::string("the client's module: ") + placed.message();
    return false;
  }
  if (!app::driver::testing::PrepareClientUser(*p.service, p.client_uid)) {
    reason = "no home or session folder for user " + std::to_string(p.client_uid);
    return false;
  }

  // A server forwards what its tunnels carry to the internet, which routes the answers back.
  if (!Run({"ip", "netns", "exec", lab.server(), "sysctl", "-qw", "net.ipv4.ip_forward=1"},
           reason) ||
      !Run(
          {"ip", "-n", lab.server(), "addr", "add", std::string(kPageAddress) + "/32", "dev", "lo"},
          reason)) {
    return false;
  }
  // Both addresses are needed before the account service and the name server in the internet
  // namespace start on them.
  for (const char* address : {kApiAddress, kNameServerAddress}) {
    if (!Run({"ip", "-n", lab.internet(), "addr", "add", std::string(address) + "/32", "dev", "lo"},
             reason)) {
      return false;
    }
  }
  for (const char* network : kTunnelNetworks) {
    if (!Run({"ip", "-n", lab.internet(), "route", "add", network, "via",
              NetworkLab::kServerAddress},
             reason)) {
      return false;
    }
  }

  p.peer = std::make_unique<wireguard::testing::ServerPeer>();
  if (!p.peer->Start(lab, p.service->root().path(), p.peer_keys, "", reason)) return false;
  // Every route through the tunnel, as a VPN server has it: the page is reached only that way.
  ovpn::testing::OpenVpnTestServerOptions openvpn_options;
  openvpn_options.push_redirect_gateway = true;
  p.openvpn_server = ovpn::testing::OpenVpnTestServer::Start(lab, openvpn_options, reason);
  if (!p.openvpn_server) return false;
  p.provisioner =
      std::make_unique<app::driver::testing::LabProvisioner>(*p.peer, p.peer_keys.public_key);
  p.provisioner->UseOpenVpnServer(*p.openvpn_server);

  account_service::AccountServiceOptions service_options;
  service_options.bind_address = kApiAddress;
  service_options.port = kApiPort;
  service_options.identity = std::move(identity);
  p.account_service =
      std::make_unique<account_service::AccountService>(*p.provisioner, std::move(service_options));
  // The account and locations are added before Start, so the first request already finds them.
  account_service::AccountState& state = p.account_service->State();
  state.AddAccount({kDemoEmail, kDemoPassword, "Demo"});
  for (const DemoLocation& location : DemoLocations()) {
    // For "Switzerland - Zurich" the separator is at 11, so the city starts at 14: "Zurich". The
    // id "ch-zrh" gives the country code "ch".
    const size_t dash = location.display_name.find(" - ");
    state.AddLocation({.id = location.id,
                       .city = location.display_name.substr(dash + 3),
                       .country_code = location.id.substr(0, 2),
                       .display_name = location.display_name,
                       .protocols = location.protocols,
                       .ipv6 = false});
  }
  // Start runs on a thread inside the internet namespace, so the sockets it opens there belong to
  // that namespace. An exception is caught within the thread and carried out as text; an empty
  // text after the call means that the thread entered and Start succeeded.
  std::string failure;
  if (!platform::RunInNamespaceThread(lab.internet(), [&] {
        try {
          p.account_service->Start();
        } catch (const std::exception& error) {
          failure = error.what();
        }
      })) {
    failure = "cannot enter " + lab.internet();
  }
  if (!failure.empty()) {
    reason = "the account service: " + failure;
    return false;
  }

  // The name server on the internet, and on each server's end of its tunnel (the servers the
  // tunnels hand out).
  const std::pair<std::string, std::string> name_servers[] = {
      {lab.internet(), kNameServerAddress},
      {lab.server(), wireguard::testing::kPeerTunnelAddress},
      {lab.server(), p.openvpn_server->server_tunnel_address()}};
  for (const auto& [where, address] : name_servers) {
    uint32_t error = platform::kErrorSuccess;
    auto server = wireguard::ScriptedDnsServer::Start(where, address, ApiHostAnswers(), error);
    if (!server) {
      reason = "the name server on " + address + ": " + std::to_string(error);
      return false;
    }
    // Kept in Parts so that each name server runs as long as the world does.
    p.name_servers.push_back(std::move(server));
  }
  p.page = TunnelPage::Start(lab.server(), kPageAddress, kPagePort, reason);
  return p.page != nullptr;
}

// This and the accessors below dereference without a check, which holds because Build hands out a
// world only after Make has filled every part they use.
platform::NetworkLab& DemoWorld::lab() { return *parts_->lab; }
host::testing::ServiceInNamespace& DemoWorld::service() { return *parts_->service; }
account_service::AccountService& DemoWorld::account_service() { return *parts_->account_service; }
const fs::path& DemoWorld::root() const { return parts_->service->root().path(); }
uint32_t DemoWorld::client_uid() const { return parts_->client_uid; }

fs::path DemoWorld::client_program() const {
  return parts_->service->root().paths().ProgramFiles() / "KivoVPN/kivovpn_windows";
}

// No port is written, so kPagePort has to stay 80, the http default.
std::string DemoWorld::page_url() const { return "http://" + std::string(kPageAddress) + "/"; }

std::string DemoWorld::wireguard_server_address() const {
  return wireguard::testing::kPeerTunnelAddress;
}

std::string DemoWorld::openvpn_server_address() const {
  return parts_->openvpn_server->server_tunnel_address();
}

// Enters the client's namespace first and then gives up root for the user, as entering needs the
// privilege. The group id is taken to be the same number as the uid. The URL holds an address, so
// no name lookup is involved, and curl gives up after five seconds. An empty page and a failed
// fetch look the same to the caller.
std::string DemoWorld::FetchPage(uint32_t uid) const {
  std::string output;
  const std::string id = std::to_string(uid);
  const uint32_t fetched = platform::RunLabCommand(
      {"ip", "netns", "exec", parts_->lab->client(), "setpriv", "--reuid=" + id, "--regid=" + id,
       "--clear-groups", "curl", "-sS", "--max-time", "5", page_url()},
      &output);
  return fetched == platform::kErrorSuccess ? output : "";
}

std::string DemoWorld::Description() const {
  const Parts& p = *parts_;
  const platform::SystemPaths& paths = p.service->root().paths();
  std::ostringstream out;
  // Values are quoted but not escaped, so none may contain a single quote.
  const auto line = [&out](const char* key, const std::string& value) {
    out << key << "='" << value << "'\n";
  };
  line("KIVOVPN_DEMO_ROOT", root().string());
  line("KIVOVPN_DEMO_CLIENT_NETNS", p.lab->client());
  line("KIVOVPN_DEMO_INTERNET_NETNS", p.lab->internet());
  line("KIVOVPN_DEMO_SERVER_NETNS", p.lab->server());
  line("KIVOVPN_DEMO_CLIENT_PROGRAM", client_program().string());
  line("KIVOVPN_DEMO_CLIENT_UID", std::to_string(p.client_uid));
  line("KIVOVPN_DEMO_CLIENT_HOME", paths.UserHome(p.client_uid).string());
  line("KIVOVPN_DEMO_CLIENT_RUNTIME", paths.SessionRun(p.client_uid).string());
  line("KIVOVPN_DEMO_API", api_origin());
  line("KIVOVPN_DEMO_EMAIL", kDemoEmail);
  line("KIVOVPN_DEMO_PASSWORD", kDemoPassword);
  line("KIVOVPN_DEMO_PAGE", page_url());
  std::string locations;
  // Gives one line of text, such as "Switzerland - Zurich (WireGuard); Germany - Frankfurt
  // (WireGuard and OpenVPN)". A protocol other than "wireguard" is written as OpenVPN, so a third
  // one would need its own case here.
  for (const DemoLocation& location : DemoLocations()) {
    std::string protocols;
    for (const std::string& protocol : location.protocols) {
      protocols += (protocols.empty() ? "" : " and ") +
                   std::string(protocol == "wireguard" ? "WireGuard" : "OpenVPN");
    }
    locations += (locations.empty() ? "" : "; ") + location.display_name + " (" + protocols + ")";
  }
  line("KIVOVPN_DEMO_LOCATIONS", locations);
  line("KIVOVPN_DEMO_WIREGUARD_SERVER", wireguard_server_address());
  line("KIVOVPN_DEMO_OPENVPN_SERVER", openvpn_server_address());
  return out.str();
}

}  // namespace kivovpn::demo
