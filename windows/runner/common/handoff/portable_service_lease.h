// The lease record through which the portable runtime launcher asks the installed service to step
// aside: its in-memory form, its record rules and its exact 65,672-byte little-endian file image.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/common/integrity/file_identity.h"

namespace kivovpn_handoff {

inline constexpr std::string_view kLeaseFileName = "portable-service-lease.v1";
inline constexpr std::string_view kLeaseLockFileName = "portable-service-lease.lock";
inline constexpr std::string_view kLeaseTemporaryPrefix = ".lease-";
inline constexpr std::string_view kRuntimeRootName = "KivoVPN Runtime";

inline constexpr size_t kLeaseRecordSize = 65672;
inline constexpr uint32_t kLeaseVersion = 1;
inline constexpr uint32_t kLeaseIdentityCount = 4;
inline constexpr size_t kLeaseIdBytes = 40;
inline constexpr size_t kCommandLineUnits = 32770;
inline constexpr size_t kMaxCommandLineUnits = 32767;

enum class LeaseState : uint32_t {
  kRequested = 1,      // written by the launcher before it sends control 129
  kReleased = 2,       // written by the installed service when it grants the hand-off
  kBrokerRunning = 3,  // written by the launcher with the portable broker's identity
  kRestoring = 4,      // written by the launcher before it starts the service again
};

// One process as the lease names it. The creation time is the process's start time here.
struct ProcessIdentity {
  uint32_t process_id = 0;
  uint32_t session_id = 0;
  uint64_t creation_time = 0;
  bool operator==(const ProcessIdentity&) const = default;
};

// Positions of the identities in the lease.
enum LeaseProcess : size_t {
  kLauncher = 0,
  kDesktopClient = 1,
  kInstalledService = 2,
  kBroker = 3
};

struct PortableServiceLease {
  bool present = false;
  LeaseState state = LeaseState::kRequested;
  std::string lease_id;         // 32 lowercase hexadecimal digits
  std::u16string command_line;  // the installed service's command line, as its manager holds it
  std::array<ProcessIdentity, kLeaseIdentityCount> processes{};
  kivovpn::integrity::FileIdentity service_file;  // the installed service's executable
  bool operator==(const PortableServiceLease&) const = default;
};

// True when the record may be written: state 1..4, a lowercase 32-digit id, a command line of
// 1..32767 units without a zero unit, live-looking launcher, client and service identities,
// launcher and client in one session, the service in session 0, and a broker that fits the state.
bool IsValidLeaseRecord(const PortableServiceLease& lease);

// The file image of a valid record (empty for an invalid one).
std::vector<uint8_t> EncodeLeaseRecord(const PortableServiceLease& lease);

// Reads a file image: exactly kLeaseRecordSize bytes, magic, version, count, the zero byte after
// the id and the zero unit at the end, then the record rules. False on any refusal; `lease` then
// keeps its present flag clear.
bool DecodeLeaseRecord(std::span<const uint8_t> bytes, PortableServiceLease& lease);

}  // namespace kivovpn_handoff
