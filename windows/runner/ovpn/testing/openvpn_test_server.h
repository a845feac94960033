// A real OpenVPN 2.6 server (Debian's openvpn) in the network lab's server namespace, with its own
// PKI and tls-crypt-v2 keys, for tests of our engine against the peer it must work with.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/ovpn/testing/openvpn_process.h"
#include "windows/runner/ovpn/testing/test_pki.h"
#include "windows/runner/platform/network/testing/network_lab.h"

namespace kivovpn::ovpn::testing {

// A certificate the server's CA issued to a request made elsewhere, and the address the server
// pushes to whoever presents it.
struct IssuedCertificate {
  std::string certificate_pem;
  std::string tunnel_address;
};

// ping / ping-restart the server runs and pushes (`keepalive <ping> <restart>`).
struct TestServerKeepalive {
  uint32_t ping_seconds = 10;
  uint32_t restart_seconds = 60;
};

struct OpenVpnTestServerOptions {
  // Common name of the server certificate; the client profile verifies it by name.
  std::string server_name = "server";
  // `data-ciphers` of the server, in its order of preference (the server picks the first the client
  // also offers).
  std::vector<std::string> data_ciphers = {"AES-256-GCM", "AES-128-GCM", "CHACHA20-POLY1305"};
  // `reneg-sec` (openvpn's own default, 3600 s, when empty).
  std::optional<uint32_t> reneg_seconds;
  // `keepalive` (no keepalive when empty).
  std::optional<TestServerKeepalive> keepalive;
  // Pushed options: routes as "network netmask", DNS servers as dotted IPv4 texts.
  std::vector<std::string> push_routes;
  std::vector<std::string> push_dns_servers;
  bool push_redirect_gateway = false;  // push "redirect-gateway def1"
  bool push_block_ipv6 = false;        // push "block-ipv6"
  // The tunnel network (topology subnet, /24): the server takes .1, the first client .2
  // (pushed with `ifconfig-push` from a client-config-dir file), later clients .3, .4, ...
  std::string tunnel_network = "10.8.0.0";
  // Common name of the client identity made at start.
  std::string client_name = "client";
  uint16_t port = 1194;
  int verbosity = 4;
  // Appended to the server configuration as they stand, one per line.
  std::vector<std::string> extra_lines;
};

// What a client profile made by the fixture says beyond the fixed lines ("client", "dev tun",
// "proto udp4", "remote 198.18.2.2 <port>", "nobind", "remote-cert-tls server",
// "verify-x509-name <name> name").
struct TestProfileOptions {
  // "data-ciphers a:b:..." when not empty.
  std::vector<std::string> data_ciphers = {};
  // The <ca> block; the server's CA when empty (give the unrelated CA for the wrong-CA case).
  std::string ca_pem = {};
  // The name verified; the server's name when empty.
  std::string verify_name = {};
  // The <tls-crypt-v2> block; the fixture's client key when empty.
  SecretText tls_crypt_v2_client_key = {};
  // Appended before the inline blocks as they stand, one per line.
  std::vector<std::string> extra_lines = {};
};

class OpenVpnTestServer {
 public:
  // Makes the PKI (CA, server certificate, the first client identity, an empty CRL), the
  // tls-crypt-v2 keys and the configuration in a private temporary folder, and starts the server
  // in the lab's server namespace; returns once the server logged "Initialization Sequence
  // Completed". Empty with a reason on failure (everything made so far is removed).
  static std::unique_ptr<OpenVpnTestServer> Start(const platform::NetworkLab& lab,
                                                  OpenVpnTestServerOptions options,
                                                  std::string& error);
  // Kills the server, removes its tun device and its folder (keys, configuration, log). Destroy
  // the server before its lab.
  ~OpenVpnTestServer();
  OpenVpnTestServer(const OpenVpnTestServer&) = delete;
  OpenVpnTestServer& operator=(const OpenVpnTestServer&) = delete;

  // Ends the server at once (SIGKILL) and reaps it; clients see it vanish without a goodbye.
  void Kill();
  // Kill (when running), then start again with the same keys, configuration and port; false with
  // a reason when it did not come up.
  bool Restart(std::string& error);
  bool IsRunning() const;
  // The server process, for its processor time; 0 when not running.
  uint32_t Pid() const;

  // Everything the server logged since the fixture started (all runs).
  std::string Log() const;
  // Waits until the log holds the fragment (or the time is up): for assertions on what the server
  // saw, e.g. "Peer Connection Initiated", "certificate revoked".
  bool WaitForLog(std::string_view fragment, std::chrono::milliseconds timeout) const;

  // A further client identity issued by the server's CA, with its own ifconfig-push address. The
  // name is also a file name of the server: letters, digits, "-", "_", "." (not first) and spaces
  // between them. A name given before keeps its address. Null with a reason on failure; the
  // identity lives as long as the server.
  const TestClientIdentity* AddClient(const std::string& common_name, std::string& error);
  // The certificate for a request whose key is held elsewhere (the service's own identity): the
  // request's signature is checked and its common name must follow the rule above; the name gets
  // its ifconfig-push address as with AddClient. Empty with a reason.
  std::optional<IssuedCertificate> IssueForRequest(std::string_view request_pem,
                                                   std::string& error);
  // Puts the identity's certificate on the server's CRL; the server reads the new list at the
  // next connection.
  bool Revoke(const TestClientIdentity& identity, std::string& error);

  // A complete .ovpn profile for the identity (the fixture's first client when none is given),
  // with inline <ca>, <cert>, <key> and <tls-crypt-v2>.
  SecretText ClientProfile(const TestProfileOptions& options = {}) const;
  SecretText ClientProfile(const TestClientIdentity& identity,
                           const TestProfileOptions& options = {}) const;

  const TestPki& pki() const { return *pki_; }
  const TestClientIdentity& client() const { return *clients_.front(); }
  // The address the identity gets pushed (the first client: <network>.2).
  std::string ClientTunnelAddress(const TestClientIdentity& identity) const;
  const std::string& server_tunnel_address() const { return server_tunnel_address_; }
  const SecretText& tls_crypt_v2_client_key() const { return tls_crypt_v2_client_key_; }
  const std::string& tun_name() const { return tun_name_; }
  const std::string& namespace_name() const { return namespace_; }
  uint16_t port() const { return options_.port; }
  static constexpr const char* kAddress = platform::NetworkLab::kServerAddress;
  const std::filesystem::path& folder() const { return folder_.path(); }
  const OpenVpnTestServerOptions& options() const { return options_; }

 private:
  OpenVpnTestServer() = default;
  bool Prepare(const platform::NetworkLab& lab, OpenVpnTestServerOptions options,
               std::string& error);
  bool StartProcess(std::string& error);
  bool WriteRevocationList(std::string& error);
  std::string Configuration() const;
  std::string TunnelAddress(size_t host) const;
  // Writes the name's client-config file (once) and gives its address.
  std::optional<std::string> PushAddressTo(const std::string& common_name, std::string& error);

  OpenVpnTestServerOptions options_;
  std::string namespace_;
  std::string tun_name_;
  std::string server_tunnel_address_;
  PrivateFolder folder_;
  std::unique_ptr<TestPki> pki_;
  std::vector<std::unique_ptr<TestClientIdentity>> clients_;
  // The tunnel host number pushed to each common name.
  std::map<std::string, size_t> client_hosts_;
  std::vector<uint64_t> revoked_serials_;
  SecretText tls_crypt_v2_client_key_;
  std::unique_ptr<OpenVpnProcess> process_;
  bool tun_may_remain_ = false;
};

}  // namespace kivovpn::ovpn::testing
