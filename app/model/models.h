// The module's view of the account service's reply bodies and the small records the controller
// keeps about them. Every reader validates the whole body before it builds anything, so what
// reaches the tunnel channels or the screens has passed these checks; a reader fails with a
// FormatError (fixed message) or a TypeError (a missing or mistyped required key), never with a
// partial result. Qt-free.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/platform/core/secret_bytes.h"

namespace kivovpn::app {

using Json = nlohmann::ordered_json;
// Dates stay instants in UTC until a screen shows them.
using UtcInstant = std::chrono::sys_time<std::chrono::microseconds>;

enum class VpnProtocol { kWireGuard, kOpenVpn };
enum class IpFamily { kIpv4, kIpv6 };
enum class VpnProtocolPreference { kAutomatic, kWireGuard, kOpenVpn };
enum class LocationMigrationStatus { kDraining, kActivating, kReady, kBlocked };

// Exact, case-sensitive: "wireguard"/"openvpn" and "ipv4"/"ipv6"; anything else is nothing.
std::optional<VpnProtocol> VpnProtocolFromApi(std::string_view text);
std::optional<IpFamily> IpFamilyFromApi(std::string_view text);
std::string_view IpFamilyToApi(IpFamily family);
// IPv6 goes in the tunnel only for exactly [IPv4, IPv6], in that order.
bool Ipv6Enabled(const std::vector<IpFamily>& families);

struct Location {
  std::string id;
  std::string city;
  std::string country_code;
  std::string display_name;
  std::vector<VpnProtocol> supported_protocols;  // first-seen order, never empty
  std::vector<IpFamily> supported_ip_families;   // first-seen order, never empty

  bool SupportsIpv6() const;
  bool Offers(VpnProtocol protocol) const;
  static Location FromJson(const Json& object);
};

struct VpnDevice {
  std::string device_id;
  std::string name;
  std::optional<Location> location;
  std::optional<UtcInstant> created_at;

  static VpnDevice FromJson(const Json& object);
};

struct DeviceList {
  std::vector<VpnDevice> devices;
  int64_t limit = 2;

  static DeviceList FromJson(const Json& object);
};

// The WireGuard device registration's reply.
struct DeviceConfiguration {
  std::string device_id;
  std::string address;  // IPv4 CIDR
  std::vector<std::string> dns;
  std::vector<std::string> allowed_ips;
  std::string server_public_key;
  std::string endpoint;
  std::vector<std::string> addresses;
  std::vector<IpFamily> ip_families;

  // The addresses when there are any, else the address alone.
  std::vector<std::string> EffectiveAddresses() const;
  static DeviceConfiguration FromJson(const Json& object);
};

// The OpenVPN profile creation and renewal reply.
struct OpenVpnActivation {
  std::string device_id;
  std::string endpoint;  // an IPv4 address
  std::string server_name;
  std::vector<std::string> ciphers;
  std::vector<std::string> dns;
  std::string address;  // IPv4 CIDR
  bool remote_cert_tls_server = true;
  std::vector<std::string> allowed_ips;
  std::vector<std::string> addresses;
  std::vector<IpFamily> ip_families;
  std::string certificate_pem;
  std::string ca_certificate_pem;
  platform::SecretBytes tls_crypt_v2_client_key;  // PEM text

  std::vector<std::string> EffectiveAddresses() const;
  static OpenVpnActivation FromJson(const Json& object, std::string_view requested_device_id);
};

struct LocationMigration {
  std::string migration_id;
  std::string device_id;
  std::string source_location_id;
  std::string target_location_id;
  LocationMigrationStatus status = LocationMigrationStatus::kDraining;
  int64_t retry_after_seconds = 2;

  static LocationMigration FromJson(const Json& object, std::string_view requested_device_id,
                                    std::optional<int64_t> retry_after_header);
};

// The resume marker of a running location migration.
struct StoredLocationMigration {
  std::string id;
  std::string device;
  std::string target;
  std::string user;

  friend bool operator==(const StoredLocationMigration&, const StoredLocationMigration&) = default;
};

struct UserProfile {
  std::string user_id;
  std::string email;
  std::string first_name;

  static UserProfile FromJson(const Json& object);
};

struct AuthSession {
  platform::SecretBytes access_token;  // 1 to 8192 characters from "!" to "~"

  static AuthSession FromJson(const Json& object);
};

enum class DeviceEnrollmentIssueKind {
  kCapacityUnavailable,
  kDeviceExists,
  kDeviceIdentityRevoked,
  kDeviceLimit,
  kEmailVerificationRequired,
  kNodeUnavailable,
  kOpenVpnOperationPending,
  kOpenVpnProfileExists,
  kOpenVpnProfileRevoked,
  kOpenVpnSignerUnavailable,
  kRateLimited,
  kServerFull,
  kSessionExpired,
  kSubscriptionRequired,
  kUnknown,
};

// The card the connection page shows after an enrollment failure.
struct DeviceEnrollmentIssue {
  DeviceEnrollmentIssueKind kind = DeviceEnrollmentIssueKind::kUnknown;
  std::string title;
  std::string message;
  std::optional<int64_t> retry_after_seconds;
};

enum class DeviceRevocationResult { kRevoked, kRevokedWithLocalCleanupWarning, kFailed };
enum class LocationChangePreparation {
  kUnavailable,
  kMigrationInProgress,
  kAlreadyOnTarget,
  kSelectedLocally,
  kConfirmationRequired,
};
enum class BrowserSignInStatus { kIdle, kOpeningBrowser, kWaitingForBrowser, kCompletingSignIn };
enum class WindowsConnectivityEvent { kNetworkAvailable, kSystemResumed };

}  // namespace kivovpn::app
