// The readers of the location, device, profile and sign-in replies.
#include "app/model/models.h"

#include <algorithm>
#include <set>

#include "app/model/iso_date_time.h"
#include "app/model/reply_fields.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

constexpr const char* kInvalidDevice = "Appareil invalide.";
constexpr const char* kInvalidDeviceList = "Liste des appareils invalide.";
constexpr const char* kDuplicateDeviceIds = "Identifiants d’appareil dupliqués.";
constexpr const char* kInvalidAuthentication = "Réponse d’authentification invalide.";
constexpr const char* kUnnamedDevice = "Appareil sans nom";
constexpr size_t kMaxAccessToken = 8192;

// An optional list of texts read into a set in first-seen order: other elements and unknown texts
// are skipped; an empty result is `fallback`. A present value that is not a list is a TypeError.
template <typename T>
std::vector<T> ApiSet(const Json& object, std::string_view key,
                      std::optional<T> (*from_api)(std::string_view), T fallback) {
  // ["openvpn", 7, "other", "openvpn"] read as protocols gives OpenVPN alone. The order is kept
  // because Ipv6Enabled compares the families in order.
  std::vector<T> values;
  const Json* list = FindMember(object, key);
  if (list != nullptr && !list->is_null()) {
    // Null and a missing key lead to the fallback; a text, number or object in the list's place
    // throws.
    if (!list->is_array()) throw TypeError("Expected a list for \"" + std::string(key) + "\".");
    for (const Json& element : *list) {
      if (!element.is_string()) continue;
      const std::optional<T> value = from_api(element.get_ref<const std::string&>());
      if (value && std::find(values.begin(), values.end(), *value) == values.end()) {
        values.push_back(*value);
      }
    }
  }
  // Keeps the promise that the list is never empty, also when the reply names only values unknown
  // here.
  if (values.empty()) values.push_back(fallback);
  return values;
}

// Printable ASCII without the space, so line breaks and other control characters fail. Bytes from
// 0x80 up fail whether char is signed or not.
bool IsTokenCharacter(char c) { return c >= 0x21 && c <= 0x7E; }

}  // namespace

std::optional<VpnProtocol> VpnProtocolFromApi(std::string_view text) {
  if (text == "wireguard") return VpnProtocol::kWireGuard;
  if (text == "openvpn") return VpnProtocol::kOpenVpn;
  return std::nullopt;
}

std::optional<IpFamily> IpFamilyFromApi(std::string_view text) {
  if (text == "ipv4") return IpFamily::kIpv4;
  if (text == "ipv6") return IpFamily::kIpv6;
  return std::nullopt;
}

std::string_view IpFamilyToApi(IpFamily family) {
  return family == IpFamily::kIpv4 ? "ipv4" : "ipv6";
}

// Compares the whole list: [IPv6, IPv4] and [IPv6] alone both give false.
bool Ipv6Enabled(const std::vector<IpFamily>& families) {
  return families == std::vector<IpFamily>{IpFamily::kIpv4, IpFamily::kIpv6};
}

bool Location::SupportsIpv6() const {
  return std::find(supported_ip_families.begin(), supported_ip_families.end(), IpFamily::kIpv6) !=
         supported_ip_families.end();
}

bool Location::Offers(VpnProtocol protocol) const {
  return std::find(supported_protocols.begin(), supported_protocols.end(), protocol) !=
         supported_protocols.end();
}

// The four texts are required, while the two lists are lenient: without a known entry the location
// offers WireGuard and IPv4.
Location Location::FromJson(const Json& object) {
  Location location;
  location.id = RequiredText(object, "id");
  location.city = RequiredText(object, "city");
  location.country_code = RequiredText(object, "country_code");
  location.display_name = RequiredText(object, "display_name");
  location.supported_protocols =
      ApiSet(object, "supported_protocols", &VpnProtocolFromApi, VpnProtocol::kWireGuard);
  location.supported_ip_families =
      ApiSet(object, "supported_ip_families", &IpFamilyFromApi, IpFamily::kIpv4);
  return location;
}

// Only the id is required. An unnamed device gets a fixed label, and the location and creation
// date stay empty when the reply has none.
VpnDevice VpnDevice::FromJson(const Json& object) {
  VpnDevice device;
  device.device_id = RequiredText(object, "device_id");
  device.name = OptionalText(object, "name").value_or(kUnnamedDevice);
  // A location that is not an object is passed over, but an object must be a complete location: an
  // exception from its reader fails the whole device.
  if (const Json* location = FindMember(object, "location"); location && location->is_object()) {
    device.location = Location::FromJson(*location);
  }
  if (const std::optional<std::string> created = TextMember(object, "created_at")) {
    device.created_at = ParseIsoDateTime(*created);
  }
  return device;
}

DeviceList DeviceList::FromJson(const Json& object) {
  const Json* devices = FindMember(object, "devices");
  if (devices == nullptr || !devices->is_array()) throw FormatError(kInvalidDeviceList);
  DeviceList list;
  // A missing or null limit keeps the member's default of 2.
  if (const Json* limit = FindMember(object, "limit"); limit && !limit->is_null()) {
    // An integer only: 2.0 is a number with a fraction part on the wire, not a limit.
    if (limit->is_number_unsigned()) {
      // The JSON parser stores integers without a minus sign as unsigned, so a parsed limit
      // normally arrives here. The upper bound keeps the cast to int64_t exact. A negative limit
      // goes to the signed branch and fails its test for more than zero.
      const uint64_t value = limit->get<uint64_t>();
      if (value == 0 || value > static_cast<uint64_t>(INT64_MAX))
        throw FormatError(kInvalidDeviceList);
      list.limit = static_cast<int64_t>(value);
    } else if (limit->is_number_integer() && limit->get<int64_t>() > 0) {
      list.limit = limit->get<int64_t>();
    } else {
      throw FormatError(kInvalidDeviceList);
    }
  }
  // A first pass over all ids before any device is read: a bad id anywhere in the list is reported
  // as an invalid device, even if an earlier element has another fault or repeats an id.
  for (const Json& element : *devices) {
    const std::optional<std::string> id = TextMember(element, "device_id");
    if (!element.is_object() || !id || id->empty()) throw FormatError(kInvalidDevice);
  }
  std::set<std::string> seen;
  for (const Json& element : *devices) {
    VpnDevice device = VpnDevice::FromJson(element);
    // insert() reports false for an id already in the set. The set holds its own copy of the id,
    // so the device can be moved into the list afterwards.
    if (!seen.insert(device.device_id).second) throw FormatError(kDuplicateDeviceIds);
    list.devices.push_back(std::move(device));
  }
  return list;
}

// No field is required. A missing text becomes an empty one, so callers cannot tell the two apart.
UserProfile UserProfile::FromJson(const Json& object) {
  UserProfile profile;
  profile.user_id = OptionalText(object, "user_id").value_or("");
  profile.email = OptionalText(object, "email").value_or("");
  profile.first_name = OptionalText(object, "first_name").value_or("");
  // Checked for its type only; the screens read the verification state elsewhere.
  if (const Json* verified = FindMember(object, "email_verified");
      verified && !verified->is_null() && !verified->is_boolean()) {
    throw TypeError("Expected a boolean for \"email_verified\".");
  }
  return profile;
}

AuthSession AuthSession::FromJson(const Json& object) {
  const Json* token = FindMember(object, "access_token");
  if (token == nullptr || !token->is_string()) throw FormatError(kInvalidAuthentication);
  // A reference into the reply, so the checks make no further string copy of the token; the
  // session then gets its own bytes and does not depend on the reply's lifetime.
  const std::string& text = token->get_ref<const std::string&>();
  // The size is counted in bytes, and 8192 still passes. Every failure gives the same message,
  // which does not contain the token.
  if (text.empty() || text.size() > kMaxAccessToken ||
      !std::all_of(text.begin(), text.end(), IsTokenCharacter)) {
    throw FormatError(kInvalidAuthentication);
  }
  AuthSession session;
  session.access_token = platform::SecretBytes(text.begin(), text.end());
  return session;
}

}  // namespace kivovpn::app
