// Fuzzes the bounded JSON parse and every reply reader over one untrusted document: nothing but
// FormatError or TypeError may come out, and what a reader accepts holds the shape it promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "app/model/json_document.h"
#include "app/model/location_directory.h"
#include "app/model/models.h"
#include "app/model/pem_check.h"
#include "app/runtime/failure.h"

namespace {

using namespace kivovpn::app;

// Aborts instead of using assert, which a build with NDEBUG would drop; the fuzzer reports the
// abort as a finding.
void Require(bool condition) {
  if (!condition) std::abort();
}

// Runs one reader; only the readers' own refusals may escape it.
template <typename F>
void Try(F read) {
  // An exception of another type passes through and ends the run as a finding. A refusal also
  // skips the checks after the read in the same lambda, so those judge accepted values only.
  try {
    read();
  } catch (const FormatError&) {
  } catch (const TypeError&) {
  }
}

void CheckNetwork(const std::vector<std::string>& addresses,
                  const std::vector<IpFamily>& families) {
  // One or two addresses with one family each. This must come before the next line, which reads
  // the first family and relies on the list not being empty.
  Require(!addresses.empty() && addresses.size() <= 2 && addresses.size() == families.size());
  Require(families[0] == IpFamily::kIpv4);
}

void ReadAll(const Json& json) {
  const Json empty = Json::object();
  // The const operator[] has undefined behaviour on a missing key, so contains() is asked first.
  // Both branches name existing values, so the reference binds without a copy.
  const Json& nested = json.is_object() && json.contains("locations") ? json["locations"] : empty;
  Try([&] {
    std::vector<Location> locations;
    if (nested.is_array()) {
      // One refused element throws out of the lambda, so the directory is built only when the
      // whole list was accepted. A missing or non-array member leaves the list empty.
      for (const Json& element : nested) locations.push_back(Location::FromJson(element));
    }
    for (const CountryLocationGroup& country : BuildLocationDirectory(locations)) {
      size_t in_cities = 0;
      for (const CityLocationGroup& city : country.cities) in_cities += city.locations.size();
      // A location is filed once under its country and once under one city there: three in one
      // city and one in another must make four in the country.
      Require(in_cities == country.locations.size());
      // The result is dropped; the call runs only to show that it returns on whatever groups the
      // input produced.
      PreferredLocationForGroup(country.locations, OpenVpnAvailability::kAvailable,
                                VpnProtocolPreference::kAutomatic, std::nullopt);
    }
  });
  // The same document goes to each reader in turn, each in its own Try, so a refusal by one does
  // not keep the next from running.
  Try([&] {
    const Location location = Location::FromJson(json);
    Require(!location.supported_protocols.empty() && !location.supported_ip_families.empty());
  });
  Try([&] {
    const DeviceList list = DeviceList::FromJson(json);
    Require(list.limit > 0);
    for (const VpnDevice& device : list.devices) Require(!device.device_id.empty());
  });
  Try([&] {
    const DeviceConfiguration configuration = DeviceConfiguration::FromJson(json);
    Require(!configuration.dns.empty() && configuration.dns.size() <= 8);
    CheckNetwork(configuration.addresses, configuration.ip_families);
  });
  Try([&] {
    const OpenVpnActivation activation = OpenVpnActivation::FromJson(json, "device-1");
    Require(activation.device_id == "device-1" && !activation.ciphers.empty());
    Require(IsStrictPemSequence(activation.certificate_pem, PemBlockCount::kExactlyOne,
                                "CERTIFICATE", 65536));
    CheckNetwork(activation.addresses, activation.ip_families);
  });
  // Reads the reply once without a header value and once with 7; either way an accepted delay has
  // to lie between 0 and 120 seconds.
  for (const std::optional<int64_t> header :
       {std::optional<int64_t>(), std::optional<int64_t>(7)}) {
    Try([&] {
      const LocationMigration migration = LocationMigration::FromJson(json, "device-1", header);
      Require(migration.retry_after_seconds >= 0 && migration.retry_after_seconds <= 120);
    });
  }
  Try([&] { UserProfile::FromJson(json); });
  Try([&] {
    const AuthSession session = AuthSession::FromJson(json);
    Require(!session.access_token.empty() && session.access_token.size() <= 8192);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json json;
  try {
    json = ParseJsonDocument(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const FormatError&) {
    // Text the parse refuses reaches no reader.
    return 0;
  }
  // A parsed value is never too deep to write out again.
  static_cast<void>(json.dump());
  ReadAll(json);
  return 0;
}
