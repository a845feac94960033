// Fuzzes the INF DriverVer reader over untrusted package bytes: any version it accepts must be
// one the version text round-trips, and must be found again in a plain INF that declares it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "windows/runner/service/network/dco_driver_version.h"
#include "windows/runner/service/network/inf_driver_version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::network;
  const uint64_t version = ParseInfDriverVersion(std::span<const uint8_t>(data, size));
  if (version == 0) return 0;
  const std::string text = FormatDriverVersion(version);
  if (ParseDriverVersion(text) != version) std::abort();
  const std::string inf = "[Version]\nDriverVer=01/01/2024," + text + "\n";
  if (ParseInfDriverVersion(std::span(reinterpret_cast<const uint8_t*>(inf.data()), inf.size())) !=
      version) {
    std::abort();
  }
  return 0;
}
