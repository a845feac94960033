/*
 * Runs an openvpn server for tests from a folder of generated keys, certificates and
 * configuration. Start first prepares that folder, then launches the process and waits for its
 * completion line; Restart repeats only the second half, so certificates, addresses and port carry
 * over. Client names tie the parts together: a name gets a certificate from the PKI and a file in
 * the client-config folder, and client_hosts_ remembers the address written there. Profiles are
 * built on demand from the same options, PKI and client key the server was prepared with.
 */
#include "windows/runner/ovpn/testing/openvpn_test_server.h"

#include <atomic>
#include <sstream>

#include "windows/runner/ovpn/testing/tls_crypt_v2_test_keys.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/network/testing/lab_command.h"

namespace kivovpn::ovpn::testing {
namespace {

// Shared by the servers of this process, so two of them get different device names: process 4321
// makes "kvt4321x0", then "kvt4321x1".
std::atomic<uint32_t> server_counter{0};

// Used for both the server line and the pushed client addresses; it has to agree with
// TunnelAddress, which varies only the last octet.
constexpr const char* kNetmask = "255.255.255.0";
constexpr const char* kConfigName = "server.conf";
constexpr const char* kLogName = "server.log";
constexpr const char* kCrlName = "crl.pem";
constexpr const char* kClientConfigFolder = "ccd";
// openvpn's `server` directive takes the first host address of the network for itself, so this
// number must stay 1 for server_tunnel_address_ to be right.
constexpr size_t kServerHost = 1;
constexpr size_t kFirstClientHost = 2;

// The name becomes a file name in the server's client-config folder, where openvpn looks it up
// as it stands.
bool IsSafeCommonName(std::string_view name) {
  // The empty test comes first because front() and back() are undefined on an empty view. Refusing
  // a leading dot also rules out "." and "..", and "/" is not in the set allowed below, so a name
  // cannot point outside the folder.
  if (name.empty() || name.front() == '.' || name.front() == ' ' || name.back() == ' ') {
    return false;
  }
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == ' ';
    if (!ok) return false;
  }
  return true;
}

// openvpn splits configuration lines at spaces; the quotes keep a path containing one as a single
// argument.
std::string Quoted(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }

std::string Joined(const std::vector<std::string>& items, char separator) {
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += separator;
    text += item;
  }
  return text;
}

// Works for plain strings and for SecretText alike, since it needs only data, size, empty and
// back. A missing final newline is added so that the closing tag stands on a line of its own.
template <typename Text>
void AppendBlock(SecretText& profile, std::string_view tag, const Text& pem) {
  profile.append("<").append(tag).append(">\n");
  profile.append(pem.data(), pem.size());
  if (!pem.empty() && pem.back() != '\n') profile.append("\n");
  profile.append("</").append(tag).append(">\n");
}

}  // namespace

std::unique_ptr<OpenVpnTestServer> OpenVpnTestServer::Start(const platform::NetworkLab& lab,
                                                            OpenVpnTestServerOptions options,
                                                            std::string& error) {
  std::unique_ptr<OpenVpnTestServer> server(new OpenVpnTestServer());
  // On failure the half-made server is destroyed on return, and its destructor and members clean
  // up whatever had been made by then.
  if (!server->Prepare(lab, std::move(options), error) || !server->StartProcess(error)) {
    return nullptr;
  }
  return server;
}

// The order matters: the options come before any address is computed, the folder before any file,
// and the PKI before the revocation list and the first client.
bool OpenVpnTestServer::Prepare(const platform::NetworkLab& lab, OpenVpnTestServerOptions options,
                                std::string& error) {
  options_ = std::move(options);
  namespace_ = lab.server();
  // Unique per process and server; within the 15 characters of an interface name.
  tun_name_ = "kvt" + std::to_string(platform::CurrentProcessId()) + "x" +
              std::to_string(server_counter++);
  // The length is tested first because size() - 2 would wrap around on a shorter text and make
  // compare throw. Only the ending is checked here, not the rest of the address.
  if (options_.tunnel_network.size() < 2 ||
      options_.tunnel_network.compare(options_.tunnel_network.size() - 2, 2, ".0") != 0) {
    error = "the tunnel network must be a /24 network address ending in .0";
    return false;
  }
  server_tunnel_address_ = TunnelAddress(kServerHost);
  if (!folder_.Create(error)) return false;
  std::error_code failure;
  std::filesystem::create_directory(folder_.path() / kClientConfigFolder, failure);
  if (failure) {
    error = "cannot make the client-config folder: " + failure.message();
    return false;
  }
  pki_ = TestPki::Create(options_.server_name, error);
  if (!pki_) return false;
  auto client_key = MakeTlsCryptV2Keys(folder_.path() / "tls-crypt-v2-server.key",
                                       folder_.path() / "tls-crypt-v2-client.key", error);
  if (!client_key) return false;
  tls_crypt_v2_client_key_ = std::move(*client_key);
  // The chain stops at the first failure, with its reason in error. The revocation list is written
  // even though nothing is revoked yet, because the configuration names that file. The client
  // added here is the first, so it gets host 2 and becomes what client() returns.
  return folder_.WriteFile("ca.pem", pki_->ca_pem(), error) &&
         folder_.WriteFile("server.pem", pki_->server_certificate_pem(), error) &&
         folder_.WriteFile("server.key", pki_->server_key_pem(), error) &&
         WriteRevocationList(error) && AddClient(options_.client_name, error) != nullptr &&
         folder_.WriteFile(kConfigName, Configuration(), error);
}

std::string OpenVpnTestServer::Configuration() const {
  const auto& dir = folder_.path();
  std::ostringstream c;
  // The device name does not begin with "tun", so dev-type has to state the kind. With "dh none"
  // the key exchange relies on elliptic curves and needs no parameter file.
  c << "server " << options_.tunnel_network << " " << kNetmask << "\n"
    << "topology subnet\n"
    << "proto udp4\n"
    << "local " << kAddress << "\n"
    << "port " << options_.port << "\n"
    << "dev " << tun_name_ << "\n"
    << "dev-type tun\n"
    << "ca " << Quoted(dir / "ca.pem") << "\n"
    << "cert " << Quoted(dir / "server.pem") << "\n"
    << "key " << Quoted(dir / "server.key") << "\n"
    << "dh none\n"
    << "tls-crypt-v2 " << Quoted(dir / "tls-crypt-v2-server.key") << "\n"
    << "crl-verify " << Quoted(dir / kCrlName) << "\n"
    << "remote-cert-tls client\n"
    << "client-config-dir " << Quoted(dir / kClientConfigFolder) << "\n"
    << "data-ciphers " << Joined(options_.data_ciphers, ':') << "\n"
    << "verb " << options_.verbosity << "\n";
  // Tests for presence, not for a value, so an explicit 0 is written too; to openvpn that means no
  // renegotiation by time.
  if (options_.reneg_seconds) c << "reneg-sec " << *options_.reneg_seconds << "\n";
  if (options_.keepalive) {
    c << "keepalive " << options_.keepalive->ping_seconds << " "
      << options_.keepalive->restart_seconds << "\n";
  }
  for (const auto& route : options_.push_routes) c << "push \"route " << route << "\"\n";
  for (const auto& dns : options_.push_dns_servers) c << "push \"dhcp-option DNS " << dns << "\"\n";
  if (options_.push_redirect_gateway) c << "push \"redirect-gateway def1\"\n";
  if (options_.push_block_ipv6) c << "push \"block-ipv6\"\n";
  for (const auto& line : options_.extra_lines) c << line << "\n";
  return c.str();
}

bool OpenVpnTestServer::StartProcess(std::string& error) {
  // Set before the launch, so that Kill also looks for a device when the start fails halfway.
  tun_may_remain_ = true;
  process_ = OpenVpnProcess::Start(namespace_, folder_.path() / kConfigName,
                                   folder_.path() / kLogName, {}, error);
  if (!process_) return false;
  // This waits on the process object, which reads the log from where this run began. After a
  // restart, the completion line of the earlier run therefore does not count.
  if (process_->WaitForLog(kInitializationCompleted, kOpenVpnStartTimeout, error)) return true;
  Kill();
  return false;
}

OpenVpnTestServer::~OpenVpnTestServer() { Kill(); }

// Can be called repeatedly: once the flag is cleared, the device is not looked for again until the
// next start. The process goes first, so that it no longer holds the device when the delete runs.
// The delete's result is ignored, since the device is normally gone already.
void OpenVpnTestServer::Kill() {
  if (process_) process_->Kill();
  // openvpn's tun device is not persistent and goes with the process; this only catches one
  // left behind by a server that was killed while setting it up.
  if (tun_may_remain_) {
    platform::RunLabCommand({"ip", "-n", namespace_, "link", "delete", tun_name_});
    tun_may_remain_ = false;
  }
}

bool OpenVpnTestServer::Restart(std::string& error) {
  Kill();
  return StartProcess(error);
}

uint32_t OpenVpnTestServer::Pid() const { return process_ ? process_->Pid() : 0; }

bool OpenVpnTestServer::IsRunning() const { return process_ && process_->IsRunning(); }

std::string OpenVpnTestServer::Log() const { return ReadFileFrom(folder_.path() / kLogName, 0); }

// Searches the log from its beginning, so a line from before a restart matches at once. The writer
// is reported as always running, so a server that has ended does not cut the wait short; it lasts
// until the text appears or the time is up.
bool OpenVpnTestServer::WaitForLog(std::string_view fragment,
                                   std::chrono::milliseconds timeout) const {
  std::string ignored;
  return WaitForLogText(folder_.path() / kLogName, 0, fragment, timeout, [] { return true; },
                        ignored);
}

const TestClientIdentity* OpenVpnTestServer::AddClient(const std::string& common_name,
                                                       std::string& error) {
  if (!IsSafeCommonName(common_name)) {
    error = "unusable client name \"" + common_name + "\"";
    return nullptr;
  }
  // A repeated name gets a new certificate but keeps its address, as PushAddressTo finds the
  // earlier entry.
  auto identity = pki_->IssueClient(common_name, TestPki::Issuer::kTrusted, error);
  if (!identity || !PushAddressTo(common_name, error)) return nullptr;
  // Each identity is held by its own pointer, so the address returned stays valid when the vector
  // grows.
  clients_.push_back(std::make_unique<TestClientIdentity>(std::move(*identity)));
  return clients_.back().get();
}

std::optional<IssuedCertificate> OpenVpnTestServer::IssueForRequest(std::string_view request_pem,
                                                                    std::string& error) {
  // The name is read and checked before the CA signs, so a refused name gets neither a certificate
  // nor a file. Nothing is added to clients_, as the private key is not held here.
  const std::optional<std::string> common_name = RequestCommonName(request_pem, error);
  if (!common_name) return std::nullopt;
  if (!IsSafeCommonName(*common_name)) {
    error = "unusable client name \"" + *common_name + "\"";
    return std::nullopt;
  }
  uint64_t serial = 0;
  std::optional<std::string> certificate =
      pki_->IssueForRequest(request_pem, TestPki::Issuer::kTrusted, serial, error);
  if (!certificate) return std::nullopt;
  std::optional<std::string> address = PushAddressTo(*common_name, error);
  if (!address) return std::nullopt;
  return IssuedCertificate{std::move(*certificate), std::move(*address)};
}

std::optional<std::string> OpenVpnTestServer::PushAddressTo(const std::string& common_name,
                                                           std::string& error) {
  if (const auto known = client_hosts_.find(common_name); known != client_hosts_.end()) {
    return TunnelAddress(known->second);
  }
  // Numbers follow the count of known names: with two names stored, the third gets 2 + 2 = 4, as
  // in 10.8.0.4.
  const size_t host = kFirstClientHost + client_hosts_.size();
  const std::string address = TunnelAddress(host);
  if (!folder_.WriteFile(std::string(kClientConfigFolder) + "/" + common_name,
                         "ifconfig-push " + address + " " + kNetmask + "\n", error)) {
    return std::nullopt;
  }
  // Recorded only after the file is written; after a failed write the name stays unknown and the
  // number is free for the next try.
  client_hosts_.emplace(common_name, host);
  return address;
}

bool OpenVpnTestServer::Revoke(const TestClientIdentity& identity, std::string& error) {
  // Serials accumulate and the list is rebuilt from all of them, so earlier revocations stay in
  // force.
  revoked_serials_.push_back(identity.serial);
  return WriteRevocationList(error);
}

bool OpenVpnTestServer::WriteRevocationList(std::string& error) {
  const auto crl = pki_->RevocationList(revoked_serials_, error);
  return crl && folder_.WriteFile(kCrlName, *crl, error);
}

std::string OpenVpnTestServer::ClientTunnelAddress(const TestClientIdentity& identity) const {
  // Looked up by name, so identities sharing a name share the address; an unknown name gives an
  // empty text.
  const auto known = client_hosts_.find(identity.common_name);
  return known == client_hosts_.end() ? std::string() : TunnelAddress(known->second);
}

std::string OpenVpnTestServer::TunnelAddress(size_t host) const {
  const auto& network = options_.tunnel_network;
  return network.substr(0, network.size() - 1) + std::to_string(host);
}

SecretText OpenVpnTestServer::ClientProfile(const TestProfileOptions& options) const {
  return ClientProfile(client(), options);
}

SecretText OpenVpnTestServer::ClientProfile(const TestClientIdentity& identity,
                                            const TestProfileOptions& options) const {
  std::ostringstream head;
  head << "client\n"
       << "dev tun\n"
       << "proto udp4\n"
       << "remote " << kAddress << " " << options_.port << "\n"
       << "nobind\n"
       << "remote-cert-tls server\n"
       << "verify-x509-name "
       << (options.verify_name.empty() ? options_.server_name : options.verify_name) << " name\n";
  if (!options.data_ciphers.empty()) {
    head << "data-ciphers " << Joined(options.data_ciphers, ':') << "\n";
  }
  for (const auto& line : options.extra_lines) head << line << "\n";
  // The key blocks are appended straight to the SecretText and do not pass through the ordinary
  // string stream used for the head.
  SecretText profile(head.str().c_str());
  AppendBlock(profile, "ca", options.ca_pem.empty() ? pki_->ca_pem() : options.ca_pem);
  AppendBlock(profile, "cert", identity.certificate_pem);
  AppendBlock(profile, "key", identity.key_pem);
  AppendBlock(profile, "tls-crypt-v2",
              options.tls_crypt_v2_client_key.empty() ? tls_crypt_v2_client_key_
                                                      : options.tls_crypt_v2_client_key);
  return profile;
}

}  // namespace kivovpn::ovpn::testing
