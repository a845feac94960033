#include "tools/account-service/account_state.h"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>
#include <variant>

#include "tools/account-service/utc_text.h"

namespace kivovpn::account_service {
namespace {

constexpr size_t kMaxDeviceName = 64;
constexpr size_t kMaxReportBytes = 2 * 1024 * 1024;
constexpr int kPendingRetrySeconds = 3;
constexpr int kMigrationRetrySeconds = 2;
constexpr std::chrono::seconds kReceiptLifetime{30L * 24 * 3600};
constexpr std::chrono::seconds kDesktopSessionLifetime{30L * 24 * 3600};

ServiceReply Refusal(int status, const std::string& code) {
  return {status, Json{{"error", code}}, false};
}

ServiceReply Empty(int status) { return {status, std::nullopt, false}; }

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> random(bytes);
  if (RAND_bytes(random.data(), static_cast<int>(bytes)) != 1) {
    throw std::runtime_error("no random bytes");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : random) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

// A random (version 4) UUID in lower case.
std::string RandomUuid() {
  std::string hex = RandomHex(16);
  hex[12] = '4';
  hex[16] = "89ab"[hex[16] % 4];
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

bool IsReportId(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return text != "00000000-0000-0000-0000-000000000000";
}

// A WireGuard public key: 32 bytes in base64, 44 characters ending in "=".
bool IsPublicKey(const std::string& text) {
  if (text.size() != 44 || text.back() != '=') return false;
  return std::all_of(text.begin(), text.end() - 1, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  });
}

const std::string* Text(const Json& body, const char* key) {
  const auto found = body.find(key);
  if (found == body.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

// The requested families: nothing when absent; an error text when malformed.
std::optional<std::vector<std::string>> Families(const Json& body, bool& malformed) {
  const auto found = body.find("ip_families");
  if (found == body.end()) return std::nullopt;
  std::vector<std::string> families;
  if (!found->is_array() || found->empty()) malformed = true;
  for (const Json& family : *found) {
    if (family != "ipv4" && family != "ipv6") malformed = true;
    if (family.is_string()) families.push_back(family.get<std::string>());
  }
  return families;
}

bool AsksIpv6(const std::optional<std::vector<std::string>>& families) {
  return families && std::find(families->begin(), families->end(), "ipv6") != families->end();
}

Json TunnelAddresses(const std::string& address, const std::optional<std::string>& address6) {
  Json fields = Json::object();
  fields["address"] = address;
  if (address6) {
    fields["addresses"] = Json::array({address, *address6});
    fields["ip_families"] = Json::array({"ipv4", "ipv6"});
    fields["allowed_ips"] = Json::array({"0.0.0.0/0", "::/0"});
  } else {
    fields["addresses"] = Json::array({address});
    fields["ip_families"] = Json::array({"ipv4"});
    fields["allowed_ips"] = Json::array({"0.0.0.0/0"});
  }
  return fields;
}

}  // namespace

AccountState::AccountState(Provisioner& provisioner, ProfileSigner& signer, Now now)
    : provisioner_(provisioner), signer_(signer), now_(std::move(now)) {}

void AccountState::AddAccount(AccountSeed seed) {
  const std::lock_guard lock(mutex_);
  const std::string email = seed.email;
  accounts_[email] = Account{std::move(seed), 0, std::nullopt};
}

void AccountState::AddLocation(LocationSeed seed) {
  const std::lock_guard lock(mutex_);
  locations_.push_back(std::move(seed));
}

void AccountState::RemoveLocation(const std::string& id) {
  const std::lock_guard lock(mutex_);
  std::erase_if(locations_, [&](const LocationSeed& location) { return location.id == id; });
}

void AccountState::AddDevice(const std::string& email, DeviceSeed seed) {
  const std::lock_guard lock(mutex_);
  Device device;
  device.id = seed.id;
  device.email = email;
  // An empty name is listed without one: a registered device always has a name.
  device.name = seed.name.value_or(std::string());
  // Never a key a client could send, so no registration takes this device over.
  device.public_key = "seeded:" + seed.id;
  device.location_id = seed.location_id;
  device.created_at = seed.created_at;
  device.number = next_device_++;
  devices_[device.id] = std::move(device);
}

void AccountState::SetSubscription(const std::string& email, Json subscription) {
  const std::lock_guard lock(mutex_);
  accounts_.at(email).seed.subscription = std::move(subscription);
}

void AccountState::SetOpenVpnPendingAnswers(const std::string& email, int count,
                                            std::optional<int> retry_after_s) {
  const std::lock_guard lock(mutex_);
  Account& account = accounts_.at(email);
  account.openvpn_pending = count;
  account.openvpn_pending_retry_after_s = retry_after_s;
}

void AccountState::SetPortal(const std::string& email, PortalDecision decision) {
  const std::lock_guard lock(mutex_);
  portal_email_ = email;
  portal_decision_ = decision;
}

std::vector<Receipt> AccountState::Receipts() const {
  const std::lock_guard lock(mutex_);
  return receipts_;
}

ServiceReply AccountState::Handle(const ServiceRequest& request) {
  const std::lock_guard lock(mutex_);
  return Route(request);
}

ServiceReply AccountState::Route(const ServiceRequest& request) {
  const std::vector<std::string>& path = request.segments;
  const std::string& method = request.method;
  // The portal's authorization page lives beside the interface, as on the web app's host.
  if (path == std::vector<std::string>{"desktop", "connect"}) {
    if (method != "GET") return Refusal(405, "method_not_allowed");
    if (!portal_email_) return Refusal(401, "unauthorized");
    return desktop_authorizations_.Connect(request.query, *portal_email_, portal_decision_, now_());
  }
  // The package files, as a download host would serve them.
  if (path.size() == 3 && path[0] == "updates" && path[1] == "packages") {
    if (method != "GET") return Refusal(405, "method_not_allowed");
    return updates_.PackageFile(path[2]);
  }
  if (path.size() < 2 || path[0] != "v1") return Refusal(404, "not_found");
  const auto is = [&](std::initializer_list<const char*> shape) {
    if (shape.size() != path.size()) return false;
    size_t i = 0;
    for (const char* part : shape) {
      if (std::string_view(part) != "{}" && path[i] != part) return false;
      ++i;
    }
    return true;
  };
  const bool known = is({"v1", "auth", "login"}) || is({"v1", "auth", "desktop", "token"}) ||
                     is({"v1", "me"}) || is({"v1", "locations"}) || is({"v1", "devices"}) ||
                     is({"v1", "devices", "{}"}) ||
                     is({"v1", "devices", "{}", "profiles", "openvpn"}) ||
                     is({"v1", "devices", "{}", "profiles", "openvpn", "renew"}) ||
                     is({"v1", "devices", "{}", "location-migrations"}) ||
                     is({"v1", "devices", "{}", "location-migrations", "{}"}) ||
                     is({"v1", "billing", "subscription"}) || is({"v1", "diagnostics"}) ||
                     is({"v1", "updates", "windows", "latest"});
  if (!known) return Refusal(404, "not_found");

  // Bodies are JSON objects except the diagnostic report, which is kept as sent.
  Json body = Json::object();
  if (method == "POST" && !is({"v1", "diagnostics"})) {
    body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return Refusal(400, "invalid_request");
  }

  if (is({"v1", "locations"})) {
    return method == "GET" ? Locations() : Refusal(405, "method_not_allowed");
  }
  if (is({"v1", "updates", "windows", "latest"})) {
    if (method != "GET") return Refusal(405, "method_not_allowed");
    return updates_.Manifest(request.query, request.if_none_match);
  }
  if (is({"v1", "auth", "login"})) {
    return method == "POST" ? Login(body) : Refusal(405, "method_not_allowed");
  }
  if (is({"v1", "auth", "desktop", "token"})) {
    return method == "POST" ? DesktopToken(body) : Refusal(405, "method_not_allowed");
  }

  Account* account = AccountOf(request.bearer_token);
  if (account == nullptr) return Refusal(401, "unauthorized");

  if (is({"v1", "me"}) && method == "GET") return Me(*account);
  if (is({"v1", "billing", "subscription"}) && method == "GET") {
    return {200, account->seed.subscription, false};
  }
  if (is({"v1", "diagnostics"}) && method == "POST") return Diagnostic(*account, request.body);
  if (is({"v1", "devices"})) {
    if (method == "GET") return Devices(*account);
    if (method == "POST") return RegisterDevice(*account, body);
  }
  if (path.size() >= 3 && path[1] == "devices") {
    Device* device = DeviceOf(*account, path[2]);
    if (device == nullptr) return Refusal(404, "not_found");
    if (is({"v1", "devices", "{}"}) && method == "DELETE") return RevokeDevice(*device);
    if (is({"v1", "devices", "{}", "profiles", "openvpn"})) {
      if (method == "POST") return OpenVpnProfile(*account, *device, body, false);
      if (method == "DELETE") return RevokeOpenVpnProfile(*device);
    }
    if (is({"v1", "devices", "{}", "profiles", "openvpn", "renew"}) && method == "POST") {
      return OpenVpnProfile(*account, *device, body, true);
    }
    if (is({"v1", "devices", "{}", "location-migrations"}) && method == "POST") {
      return StartMigration(*device, body);
    }
    if (is({"v1", "devices", "{}", "location-migrations", "{}"}) && method == "GET") {
      return PollMigration(*device, path[4]);
    }
  }
  return Refusal(405, "method_not_allowed");
}

ServiceReply AccountState::Login(const Json& body) {
  const std::string* email = Text(body, "email");
  const std::string* password = Text(body, "password");
  if (email == nullptr || password == nullptr) return Refusal(400, "invalid_request");
  const auto found = accounts_.find(*email);
  if (found == accounts_.end() || found->second.seed.password != *password) {
    return Refusal(401, "invalid_credentials");
  }
  return {200, Json{{"access_token", IssueToken(*email)}, {"token_type", "bearer"}}, false};
}

std::string AccountState::IssueToken(const std::string& email) {
  std::string token = "kv_" + RandomHex(32);
  tokens_[token] = email;
  return token;
}

size_t AccountState::RevokeTokens(const std::string& email) {
  const std::lock_guard lock(mutex_);
  return std::erase_if(tokens_, [&](const auto& entry) { return entry.second == email; });
}

ServiceReply AccountState::DesktopToken(const Json& body) {
  std::variant<std::string, ServiceReply> redeemed = desktop_authorizations_.Redeem(body, now_());
  if (ServiceReply* refusal = std::get_if<ServiceReply>(&redeemed)) return *refusal;
  const std::string& email = std::get<std::string>(redeemed);
  if (accounts_.find(email) == accounts_.end()) return Refusal(400, "desktop_auth_invalid_grant");
  return {
      201,
      Json{{"access_token", IssueToken(email)}, {"expires_at", NowText(kDesktopSessionLifetime)}},
      true};
}

ServiceReply AccountState::Me(const Account& account) const {
  const AccountSeed& seed = account.seed;
  return {200,
          Json{{"user_id", "usr-" + std::to_string(std::hash<std::string>{}(seed.email) % 1000000)},
               {"email", seed.email},
               {"first_name", seed.first_name},
               {"email_verified", seed.email_verified}},
          false};
}

ServiceReply AccountState::Locations() const {
  Json list = Json::array();
  for (const LocationSeed& location : locations_) list.push_back(LocationJson(location));
  return {200, Json{{"locations", list}}, false};
}

ServiceReply AccountState::Devices(const Account& account) const {
  Json list = Json::array();
  for (const auto& [id, device] : devices_) {
    if (device.email != account.seed.email) continue;
    Json entry{{"device_id", id}};
    if (!device.name.empty()) entry["name"] = device.name;
    if (const LocationSeed* location = FindLocation(device.location_id)) {
      entry["location"] = LocationJson(*location);
    }
    entry["created_at"] = device.created_at;
    list.push_back(std::move(entry));
  }
  return {200, Json{{"devices", list}, {"limit", account.seed.device_limit}}, false};
}

ServiceReply AccountState::RegisterDevice(const Account& account, const Json& body) {
  const std::string* name = Text(body, "name");
  const std::string* public_key = Text(body, "public_key");
  const std::string* location_id = Text(body, "location_id");
  bool malformed = false;
  const std::optional<std::vector<std::string>> families = Families(body, malformed);
  if (name == nullptr || name->empty() || name->size() > kMaxDeviceName || public_key == nullptr ||
      !IsPublicKey(*public_key) || location_id == nullptr || malformed) {
    return Refusal(400, "invalid_request");
  }
  const AccountSeed& seed = account.seed;
  if (!seed.email_verified) return Refusal(403, "email_verification_required");
  if (seed.subscription.value("has_access", false) != true) {
    return Refusal(403, "subscription_required");
  }
  const LocationSeed* location = FindLocation(*location_id);
  if (location == nullptr) return Refusal(400, "invalid_location");
  // The client registers at every connect: its own key again is the same device, placed anew;
  // the key of another account's device is refused.
  Device* existing = nullptr;
  int owned = 0;
  for (auto& [id, device] : devices_) {
    if (device.public_key == *public_key) {
      if (device.email != seed.email) return Refusal(409, "device_exists");
      existing = &device;
    }
    if (device.email == seed.email) ++owned;
  }
  if (existing != nullptr && existing->has_profile && existing->location_id != location->id) {
    return Refusal(409, "device_location_locked");
  }
  if (existing == nullptr && owned >= seed.device_limit) return Refusal(409, "device_limit");
  if (location->capacity_unconfirmed) return Refusal(503, "capacity_unavailable");
  const bool moving = existing == nullptr || existing->location_id != location->id;
  if (moving && DevicesAt(location->id) >= location->capacity) {
    return Refusal(409, "server_full");
  }

  Device device;
  if (existing != nullptr) {
    // Its old grant goes before the new one is made.
    device = std::move(*existing);
    provisioner_.RemoveWireGuardPeer(device.id);
    if (device.grant.address6) --ipv6_granted_[device.location_id];
  } else {
    device.number = next_device_++;
    device.id = "dev-" + std::to_string(device.number) + "-" + RandomHex(4);
    device.email = seed.email;
    device.public_key = *public_key;
    device.created_at = NowText();
  }
  device.name = *name;
  device.location_id = location->id;
  // IPv6 only where the location offers it and has room left for it.
  const bool ipv6 =
      AsksIpv6(families) && location->ipv6 && ipv6_granted_[location->id] < location->ipv6_capacity;
  if (ipv6) ++ipv6_granted_[location->id];
  device.grant = provisioner_.AddWireGuardPeer(
      {device.id, location->id, device.public_key, device.number, ipv6});

  Json reply{{"device_id", device.id}};
  reply.update(TunnelAddresses(device.grant.address, device.grant.address6));
  reply["dns"] = device.grant.dns;
  reply["server_public_key"] = device.grant.server_public_key;
  reply["endpoint"] = device.grant.endpoint;
  devices_[device.id] = std::move(device);
  return {201, std::move(reply), false};
}

ServiceReply AccountState::RevokeDevice(Device& device) {
  provisioner_.RemoveWireGuardPeer(device.id);
  if (device.grant.address6) --ipv6_granted_[device.location_id];
  std::erase_if(migrations_,
                [&](const auto& entry) { return entry.second.device_id == device.id; });
  devices_.erase(std::string(device.id));
  return Empty(204);
}

ServiceReply AccountState::OpenVpnProfile(Account& account, Device& device, const Json& body,
                                          bool renew) {
  const std::string* csr = Text(body, "csr_pem");
  bool malformed = false;
  const std::optional<std::vector<std::string>> families =
      renew ? std::nullopt : Families(body, malformed);
  if (csr == nullptr || malformed) return Refusal(400, "invalid_request");
  if (renew && !device.has_profile) return Refusal(404, "not_found");
  // The client asks for its profile at every connect: its own key again is issued anew, another
  // key is refused while a profile stands.
  const std::optional<std::string> request_key = RequestPublicKey(*csr);
  if (!request_key) return Refusal(400, "invalid_csr");
  if (!renew && device.has_profile && *request_key != device.profile_key) {
    return Refusal(409, "openvpn_profile_exists");
  }
  if (account.openvpn_pending > 0) {
    --account.openvpn_pending;
    ServiceReply pending = Refusal(409, "openvpn_operation_pending");
    const int retry_after_s = account.openvpn_pending_retry_after_s.value_or(kPendingRetrySeconds);
    (*pending.body)["retry_after_seconds"] = retry_after_s;
    pending.headers.emplace_back("Retry-After", std::to_string(retry_after_s));
    return pending;
  }
  std::optional<SignedProfileCertificate> certificate;
  const std::optional<OpenVpnClientCertificate> issued =
      provisioner_.IssueOpenVpnCertificate(*csr, device.id);
  if (issued) {
    certificate = SignedProfileCertificate{issued->certificate_pem, issued->not_after};
  } else {
    certificate = signer_.Sign(*csr, device.id);
  }
  if (!certificate) return Refusal(400, "invalid_csr");
  const LocationSeed* location = FindLocation(device.location_id);
  const bool ipv6 =
      renew ? device.profile_ipv6 : AsksIpv6(families) && location != nullptr && location->ipv6;
  OpenVpnServer server = provisioner_.OpenVpnServerFor(device.location_id, device.number, ipv6);
  // The server pushes its own address for the certificate it issued: the profile says the same.
  if (issued) server.address = issued->address;
  device.has_profile = true;
  device.profile_key = *request_key;
  device.profile_ipv6 = ipv6;

  Json reply{{"device_id", device.id},        {"protocol", "openvpn"},
             {"endpoint", server.endpoint},   {"server_name", server.server_name},
             {"ciphers", server.ciphers},     {"dns", server.dns},
             {"remote_cert_tls_server", true}};
  reply.update(TunnelAddresses(server.address, server.address6));
  reply["not_after"] = certificate->not_after;
  reply["certificate_pem"] = certificate->certificate_pem;
  reply["ca_certificate_pem"] = server.ca_certificate_pem.empty()
                                    ? signer_.AuthorityPem()
                                    : server.ca_certificate_pem + signer_.AuthorityPem();
  reply["tls_crypt_v2_client_key"] = server.tls_crypt_v2_client_key_pem;
  return {201, std::move(reply), true};
}

ServiceReply AccountState::RevokeOpenVpnProfile(Device& device) {
  if (!device.has_profile) return Refusal(404, "not_found");
  device.has_profile = false;
  return Empty(204);
}

ServiceReply AccountState::StartMigration(Device& device, const Json& body) {
  const std::string* target_id = Text(body, "location_id");
  if (target_id == nullptr) return Refusal(400, "invalid_request");
  const LocationSeed* target = FindLocation(*target_id);
  if (target == nullptr) return Refusal(400, "invalid_location");
  for (const auto& [id, migration] : migrations_) {
    const bool running = migration.status == "draining" || migration.status == "activating";
    if (migration.device_id == device.id && running) {
      return Refusal(409, "location_migration_conflict");
    }
  }
  if (target->id == device.location_id) return Refusal(409, "location_migration_conflict");
  if (target->capacity_unconfirmed) return Refusal(503, "capacity_unavailable");
  if (DevicesAt(target->id) >= target->capacity) return Refusal(409, "server_full");
  Migration migration{"mig-" + std::to_string(next_migration_++) + "-" + RandomHex(4), device.id,
                      device.location_id, target->id, "draining"};
  Json reply = MigrationJson(migration);
  migrations_[migration.id] = std::move(migration);
  return {202, std::move(reply), true};
}

ServiceReply AccountState::PollMigration(Device& device, const std::string& migration_id) {
  const auto found = migrations_.find(migration_id);
  if (found == migrations_.end() || found->second.device_id != device.id) {
    return Refusal(404, "not_found");
  }
  // One step per poll: draining, activating, then ready (or blocked where the target blocks).
  Migration& migration = found->second;
  if (migration.status == "draining") {
    migration.status = "activating";
  } else if (migration.status == "activating") {
    const LocationSeed* target = FindLocation(migration.target);
    migration.status = target != nullptr && target->blocks_migrations ? "blocked" : "ready";
    if (migration.status == "ready") device.location_id = migration.target;
  }
  return {200, MigrationJson(migration), true};
}

ServiceReply AccountState::Diagnostic(const Account& account, const std::string& body) {
  if (body.empty() || body.size() > kMaxReportBytes) return Refusal(400, "invalid_report");
  const Json report = Json::parse(body, nullptr, false);
  if (report.is_discarded() || !report.is_object()) return Refusal(400, "invalid_report");
  const std::string* client_id = Text(report, "report_id");
  if (client_id == nullptr || !IsReportId(*client_id)) return Refusal(400, "invalid_report");
  const auto known = std::find_if(receipts_.begin(), receipts_.end(), [&](const Receipt& receipt) {
    return receipt.email == account.seed.email && receipt.client_report_id == *client_id;
  });
  const bool duplicate = known != receipts_.end();
  const std::string report_id = duplicate ? known->report_id : RandomUuid();
  if (!duplicate) receipts_.push_back({account.seed.email, report_id, *client_id, body});
  return {duplicate ? 200 : 201,
          Json{{"report_id", report_id},
               {"client_report_id", *client_id},
               {"received_at", NowText()},
               {"expires_at", NowText(kReceiptLifetime)},
               {"status", "received"},
               {"duplicate", duplicate}},
          false};
}

Json AccountState::MigrationJson(const Migration& migration) {
  return Json{{"migration_id", migration.id},
              {"device_id", migration.device_id},
              {"source_location_id", migration.source},
              {"target_location_id", migration.target},
              {"status", migration.status},
              {"retry_after_seconds", kMigrationRetrySeconds}};
}

AccountState::Account* AccountState::AccountOf(const std::string& token) {
  const auto found = tokens_.find(token);
  if (token.empty() || found == tokens_.end()) return nullptr;
  return &accounts_.at(found->second);
}

AccountState::Device* AccountState::DeviceOf(const Account& account, const std::string& device_id) {
  const auto found = devices_.find(device_id);
  if (found == devices_.end() || found->second.email != account.seed.email) return nullptr;
  return &found->second;
}

const LocationSeed* AccountState::FindLocation(const std::string& id) const {
  const auto found = std::find_if(locations_.begin(), locations_.end(),
                                  [&](const LocationSeed& location) { return location.id == id; });
  return found == locations_.end() ? nullptr : &*found;
}

Json AccountState::LocationJson(const LocationSeed& location) const {
  Json families = Json::array({"ipv4"});
  if (location.ipv6) families.push_back("ipv6");
  return Json{{"id", location.id},
              {"city", location.city},
              {"country_code", location.country_code},
              {"display_name", location.display_name},
              {"supported_protocols", location.protocols},
              {"supported_ip_families", families}};
}

int AccountState::DevicesAt(const std::string& location_id) const {
  return static_cast<int>(std::count_if(devices_.begin(), devices_.end(), [&](const auto& entry) {
    return entry.second.location_id == location_id;
  }));
}

std::string AccountState::NowText(std::chrono::seconds later) const {
  return UtcText(now_() + later);
}

}  // namespace kivovpn::account_service
