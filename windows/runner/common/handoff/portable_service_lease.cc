/*
 * Turns a lease into its fixed-size byte image and back, with one set of record rules applied in
 * both directions. The encoder checks the record and then fills a zeroed buffer at fixed offsets.
 * The decoder checks size, magic, version, count and two terminators before it parses, then runs
 * the same rules on what it parsed. Both sides lean on the zero fill, since the decoder finds the
 * end of the id and of the command line by a zero. No state is kept between calls.
 */
#include "windows/runner/common/handoff/portable_service_lease.h"

#include <cstring>

#include "windows/runner/common/integrity/hex_id.h"

namespace kivovpn_handoff {
namespace {

constexpr uint8_t kMagic[4] = {'K', 'I', 'L', '1'};
constexpr size_t kOffsetMagic = 0;
constexpr size_t kOffsetVersion = 4;
constexpr size_t kOffsetState = 8;
constexpr size_t kOffsetCount = 12;
constexpr size_t kOffsetLeaseId = 16;
// The 32 digits fill bytes 16 to 47, so the byte at 48 stays zero and ends the id.
constexpr size_t kOffsetIdTerminator = 48;
constexpr size_t kOffsetProcesses = 56;
constexpr size_t kProcessRecordSize = 16;
constexpr size_t kOffsetFileIdentity = 120;
constexpr size_t kOffsetCommandLine = 132;
// The unit just after the longest allowed text: 132 + 2 * 32767 = 65666. It has to stay zero.
constexpr size_t kOffsetLastUnit = kOffsetCommandLine + 2 * kMaxCommandLineUnits;
// Four 16-byte process records from 56 end at 120, and 32770 two-byte units from 132 end at 65672.
// Changing one of these constants alone stops the build.
static_assert(kOffsetProcesses + kLeaseIdentityCount * kProcessRecordSize == kOffsetFileIdentity);
static_assert(kOffsetCommandLine + 2 * kCommandLineUnits == kLeaseRecordSize);
static_assert(kOffsetLastUnit == 65666);

// The loads do not check bounds, so the decoder must compare the size first. Shifts make the
// result independent of the host's byte order, and each byte is widened before its shift so that a
// high byte cannot reach the sign bit of an int.
uint32_t LoadU32(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

uint64_t LoadU64(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint64_t>(LoadU32(bytes, offset)) |
         static_cast<uint64_t>(LoadU32(bytes, offset + 4)) << 32;
}

uint16_t LoadU16(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

void StoreU32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Low half first keeps the eight bytes little-endian: 5000 (0x1388) becomes 88 13 and six zero
// bytes.
void StoreU64(std::vector<uint8_t>& bytes, size_t offset, uint64_t value) {
  StoreU32(bytes, offset, static_cast<uint32_t>(value));
  StoreU32(bytes, offset + 4, static_cast<uint32_t>(value >> 32));
}

bool IsLive(const ProcessIdentity& process) {
  return process.process_id != 0 && process.creation_time != 0;
}

}  // namespace

bool IsValidLeaseRecord(const PortableServiceLease& lease) {
  const uint32_t state = static_cast<uint32_t>(lease.state);
  // The decoder casts a raw number into the enum, so values such as 0 or 5 can arrive here.
  if (state < 1 || state > 4) return false;
  if (!kivovpn::integrity::IsLowerHex32(lease.lease_id)) return false;
  if (lease.command_line.empty() || lease.command_line.size() > kMaxCommandLineUnits ||
      lease.command_line.find(u'\0') != std::u16string::npos) {
    return false;
  }
  const ProcessIdentity& launcher = lease.processes[kLauncher];
  const ProcessIdentity& client = lease.processes[kDesktopClient];
  const ProcessIdentity& service = lease.processes[kInstalledService];
  const ProcessIdentity& broker = lease.processes[kBroker];
  if (!IsLive(launcher) || !IsLive(client) || !IsLive(service)) return false;
  if (launcher.session_id != client.session_id || service.session_id != 0) return false;
  if (lease.state == LeaseState::kBrokerRunning && !IsLive(broker)) return false;
  // Outside kBrokerRunning a broker with process id 0 counts as not recorded, and its other fields
  // are not looked at. A non-zero id needs a creation time and the launcher's session in whichever
  // state.
  if (broker.process_id != 0 &&
      (broker.creation_time == 0 || broker.session_id != launcher.session_id)) {
    return false;
  }
  return true;
}

std::vector<uint8_t> EncodeLeaseRecord(const PortableServiceLease& lease) {
  // The empty vector is the refusal, so a caller has to test for it before writing the bytes.
  if (!IsValidLeaseRecord(lease)) return {};
  std::vector<uint8_t> bytes(kLeaseRecordSize, 0);
  std::memcpy(bytes.data() + kOffsetMagic, kMagic, sizeof(kMagic));
  StoreU32(bytes, kOffsetVersion, kLeaseVersion);
  StoreU32(bytes, kOffsetState, static_cast<uint32_t>(lease.state));
  StoreU32(bytes, kOffsetCount, kLeaseIdentityCount);
  std::memcpy(bytes.data() + kOffsetLeaseId, lease.lease_id.data(), lease.lease_id.size());
  for (size_t i = 0; i < kLeaseIdentityCount; ++i) {
    const size_t at = kOffsetProcesses + i * kProcessRecordSize;
    StoreU32(bytes, at, lease.processes[i].process_id);
    StoreU32(bytes, at + 4, lease.processes[i].session_id);
    StoreU64(bytes, at + 8, lease.processes[i].creation_time);
  }
  StoreU32(bytes, kOffsetFileIdentity, lease.service_file.volume_serial);
  StoreU32(bytes, kOffsetFileIdentity + 4, lease.service_file.index_high);
  StoreU32(bytes, kOffsetFileIdentity + 8, lease.service_file.index_low);
  // Low byte first: an opening quote (0x22) becomes 22 00 at bytes 132 and 133.
  for (size_t i = 0; i < lease.command_line.size(); ++i) {
    const char16_t unit = lease.command_line[i];
    bytes[kOffsetCommandLine + 2 * i] = static_cast<uint8_t>(unit);
    bytes[kOffsetCommandLine + 2 * i + 1] = static_cast<uint8_t>(unit >> 8);
  }
  return bytes;
}

bool DecodeLeaseRecord(std::span<const uint8_t> bytes, PortableServiceLease& lease) {
  lease.present = false;
  // Has to come before the loads, which index up to the end of the image unchecked.
  if (bytes.size() != kLeaseRecordSize) return false;
  if (std::memcmp(bytes.data() + kOffsetMagic, kMagic, sizeof(kMagic)) != 0) return false;
  if (LoadU32(bytes, kOffsetVersion) != kLeaseVersion) return false;
  if (LoadU32(bytes, kOffsetCount) != kLeaseIdentityCount) return false;
  if (bytes[kOffsetIdTerminator] != 0 || LoadU16(bytes, kOffsetLastUnit) != 0) return false;

  // Parsed into a local, so a refused record changes nothing in the caller's lease but its present
  // flag.
  PortableServiceLease read;
  // Holds an unchecked number until IsValidLeaseRecord runs below; the enum's fixed underlying
  // type makes the cast defined for such values.
  read.state = static_cast<LeaseState>(LoadU32(bytes, kOffsetState));
  // The byte at 48 is zero, so the id stops within its field.
  for (size_t at = kOffsetLeaseId; bytes[at] != 0; ++at) {
    read.lease_id.push_back(static_cast<char>(bytes[at]));
  }
  for (size_t i = 0; i < kLeaseIdentityCount; ++i) {
    const size_t at = kOffsetProcesses + i * kProcessRecordSize;
    read.processes[i] = ProcessIdentity{.process_id = LoadU32(bytes, at),
                                        .session_id = LoadU32(bytes, at + 4),
                                        .creation_time = LoadU64(bytes, at + 8)};
  }
  read.service_file = {.volume_serial = LoadU32(bytes, kOffsetFileIdentity),
                       .index_high = LoadU32(bytes, kOffsetFileIdentity + 4),
                       .index_low = LoadU32(bytes, kOffsetFileIdentity + 8)};
  // The unit at 65666 is zero, so the text stops within its field.
  for (size_t at = kOffsetCommandLine; LoadU16(bytes, at) != 0; at += 2) {
    read.command_line.push_back(static_cast<char16_t>(LoadU16(bytes, at)));
  }
  if (!IsValidLeaseRecord(read)) return false;
  // The flag is not stored in the image; it tells the caller that a lease was read.
  read.present = true;
  lease = std::move(read);
  return true;
}

}  // namespace kivovpn_handoff
