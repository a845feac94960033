// The local account service's accounts and what they own: devices up to a limit, their tunnel
// grants, OpenVPN profiles, location migrations that advance one step per poll, subscriptions and
// diagnostic receipts. One request at a time under a lock; free of HTTP so it reads as the
// operations themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/account-service/desktop_auth.h"
#include "tools/account-service/profile_signer.h"
#include "tools/account-service/provisioner.h"
#include "tools/account-service/service_reply.h"
#include "tools/account-service/update_releases.h"

namespace kivovpn::account_service {

struct AccountSeed {
  std::string email;
  std::string password;
  std::string first_name;
  bool email_verified = true;
  int64_t device_limit = 2;
  Json subscription = Json{{"status", "active"},
                           {"has_access", true},
                           {"renews_automatically", true},
                           {"cancel_at_period_end", false}};
};

struct LocationSeed {
  std::string id;
  std::string city;
  std::string country_code;
  std::string display_name;
  std::vector<std::string> protocols = {"wireguard", "openvpn"};
  bool ipv6 = true;
  int capacity = 100;                 // devices placed here at once; more are "server_full"
  int ipv6_capacity = 100;            // IPv6 grants here; past them a device gets IPv4 only
  bool capacity_unconfirmed = false;  // every placement is "capacity_unavailable"
  bool blocks_migrations = false;     // a migration here ends "blocked"
};

// Devices page: a device already on an account before the test starts. Ids order the list (the
// service lists an account's devices by id).
struct DeviceSeed {
  std::string id;
  // None: the service lists the device without a name.
  std::optional<std::string> name;
  std::string location_id;
  std::string created_at = "2026-03-14T09:30:00Z";
};

struct Receipt {
  std::string email;
  std::string report_id;
  std::string client_report_id;
  std::string body;
};

class AccountState {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;
  AccountState(Provisioner& provisioner, ProfileSigner& signer, Now now);

  void AddAccount(AccountSeed seed);
  void AddLocation(LocationSeed seed);
  // Takes a location out of the catalogue; devices placed there stay placed there.
  void RemoveLocation(const std::string& id);
  void SetSubscription(const std::string& email, Json subscription);
  // Devices page: a device of the account with no tunnel of its own.
  void AddDevice(const std::string& email, DeviceSeed seed);
  // The next `count` OpenVPN profile requests of the account are answered "still signing", with
  // a Retry-After of `retry_after_s` (3 s when not given).
  void SetOpenVpnPendingAnswers(const std::string& email, int count,
                                std::optional<int> retry_after_s = std::nullopt);
  std::vector<Receipt> Receipts() const;
  // Every token issued to the account stops being valid, as when the service ends its sessions:
  // the account's requests then answer 401 "unauthorized". Returns how many were revoked.
  size_t RevokeTokens(const std::string& email);
  // The account signed in on the portal, and what it answers on the desktop authorization page.
  void SetPortal(const std::string& email, PortalDecision decision);

  // The desktop application's releases and their package files.
  UpdateReleases& Updates() { return updates_; }

  ServiceReply Handle(const ServiceRequest& request);

 private:
  struct Device {
    std::string id;
    std::string email;
    std::string name;
    std::string public_key;
    std::string location_id;
    std::string created_at;
    uint32_t number = 0;
    WireGuardPeerGrant grant;
    bool has_profile = false;
    std::string profile_key;  // the public key (DER) of the profile's certificate
    bool profile_ipv6 = false;
  };
  struct Migration {
    std::string id;
    std::string device_id;
    std::string source;
    std::string target;
    std::string status;
  };
  struct Account {
    AccountSeed seed;
    int openvpn_pending = 0;
    std::optional<int> openvpn_pending_retry_after_s;
  };

  ServiceReply Login(const Json& body);
  ServiceReply Me(const Account& account) const;
  ServiceReply Locations() const;
  ServiceReply Devices(const Account& account) const;
  ServiceReply RegisterDevice(const Account& account, const Json& body);
  ServiceReply RevokeDevice(Device& device);
  ServiceReply OpenVpnProfile(Account& account, Device& device, const Json& body, bool renew);
  ServiceReply RevokeOpenVpnProfile(Device& device);
  ServiceReply StartMigration(Device& device, const Json& body);
  ServiceReply PollMigration(Device& device, const std::string& migration_id);
  ServiceReply Diagnostic(const Account& account, const std::string& body);
  ServiceReply Route(const ServiceRequest& request);
  ServiceReply DesktopToken(const Json& body);
  std::string IssueToken(const std::string& email);

  static Json MigrationJson(const Migration& migration);
  Account* AccountOf(const std::string& token);
  Device* DeviceOf(const Account& account, const std::string& device_id);
  const LocationSeed* FindLocation(const std::string& id) const;
  Json LocationJson(const LocationSeed& location) const;
  int DevicesAt(const std::string& location_id) const;
  std::string NowText(std::chrono::seconds later = {}) const;

  Provisioner& provisioner_;
  ProfileSigner& signer_;
  Now now_;
  mutable std::mutex mutex_;
  std::map<std::string, Account> accounts_;    // by e-mail
  std::map<std::string, std::string> tokens_;  // token -> e-mail
  std::vector<LocationSeed> locations_;
  std::map<std::string, Device> devices_;  // by id
  std::map<std::string, Migration> migrations_;
  std::vector<Receipt> receipts_;
  uint32_t next_device_ = 1;
  uint32_t next_migration_ = 1;
  std::map<std::string, int> ipv6_granted_;  // by location
  std::optional<std::string> portal_email_;
  PortalDecision portal_decision_ = PortalDecision::kAllow;
  DesktopAuthorizations desktop_authorizations_;
  UpdateReleases updates_;
};

}  // namespace kivovpn::account_service
