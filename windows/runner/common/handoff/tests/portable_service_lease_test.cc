/*
 * Pins the byte layout of an encoded lease and the rules for accepting one. One test compares the
 * encoder's output with an image built by hand and decodes that image back; another applies each
 * case's change to a new copy of one valid image and checks the decoder's verdict; the last hands
 * the encoder leases that it must refuse. The offsets are written out as numbers instead of being
 * taken from the codec, so a change of layout there fails here.
 */
#include "windows/runner/common/handoff/portable_service_lease.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "windows/runner/common/handoff/tests/lease_test_support.h"

namespace kivovpn_handoff {
namespace {

using testing::SampleLease;

// Stores the value low byte first whatever the host's byte order: 0x11223344 becomes 44 33 22 11.
// Four bytes must exist from `at` on, since operator[] checks nothing.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Low half first, so the eight bytes are little-endian as a whole: 0x0102030405060708 becomes 08
// 07 06 05 04 03 02 01.
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  Put32(b, at, static_cast<uint32_t>(v));
  Put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}

TEST(PortableServiceLease, EncodesTheGoldenImageByteForByte) {
  PortableServiceLease lease = SampleLease();
  lease.state = LeaseState::kBrokerRunning;
  // The bytes within each pid and each time all differ, so a wrong byte order or a shifted offset
  // changes the image.
  lease.processes[kLauncher] = {0x11223344, 3, 0x0102030405060708ull};
  lease.processes[kDesktopClient] = {0x55667788, 3, 0x1112131415161718ull};
  lease.processes[kInstalledService] = {0x99AABBCC, 0, 0x2122232425262728ull};
  lease.processes[kBroker] = {0xDDEEFF00, 3, 0x3132333435363738ull};
  lease.service_file = {0xA1A2A3A4, 0xB1B2B3B4, 0xC1C2C3C4};
  lease.command_line = u"\"C\u00e9\" x";  // a unit above 0xFF keeps the byte order honest

  // Zero filled, so bytes that nothing below sets, such as 48 to 55 after the id and the rest of
  // the command line, are expected to be zero.
  std::vector<uint8_t> golden(65672, 0);
  golden[0] = 'K', golden[1] = 'I', golden[2] = 'L', golden[3] = '1';
  Put32(golden, 4, 1);
  Put32(golden, 8, 3);
  Put32(golden, 12, 4);
  const std::string_view id = "0123456789abcdef0123456789abcdef";
  for (size_t i = 0; i < id.size(); ++i) golden[16 + i] = static_cast<uint8_t>(id[i]);
  const uint32_t pids[] = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00};
  const uint32_t sessions[] = {3, 3, 0, 3};
  const uint64_t times[] = {0x0102030405060708ull, 0x1112131415161718ull, 0x2122232425262728ull,
                            0x3132333435363738ull};
  for (size_t i = 0; i < 4; ++i) {
    // Each process takes 16 bytes from 56 on: pid, session, then the time at +8. The broker is the
    // fourth, so it starts at 56 + 16 * 3 = 104, where the reader cases below patch it.
    Put32(golden, 56 + 16 * i, pids[i]);
    Put32(golden, 60 + 16 * i, sessions[i]);
    Put64(golden, 64 + 16 * i, times[i]);
  }
  Put32(golden, 120, 0xA1A2A3A4);
  Put32(golden, 124, 0xB1B2B3B4);
  Put32(golden, 128, 0xC1C2C3C4);
  const uint8_t command_line[] = {'"', 0, 'C', 0, 0xE9, 0, '"', 0, ' ', 0, 'x', 0};
  for (size_t i = 0; i < sizeof(command_line); ++i) golden[132 + i] = command_line[i];

  const std::vector<uint8_t> encoded = EncodeLeaseRecord(lease);
  ASSERT_EQ(encoded.size(), 65672u);
  EXPECT_EQ(encoded, golden);
  // The sample's command line has a unit that needs its high byte.
  lease.command_line = u"\u20ac";
  // U+20AC is stored as AC 20: the low byte at 132, the high byte at 133.
  EXPECT_EQ(EncodeLeaseRecord(lease)[133], 0x20);

  PortableServiceLease read;
  ASSERT_TRUE(DecodeLeaseRecord(golden, read));
  lease.command_line = u"\"C\u00e9\" x";
  // The decoder sets this flag on a record it accepts, so the expected lease needs it too.
  lease.present = true;
  EXPECT_EQ(read, lease);
}

// Every rule of the reader, as a change to a valid image.
struct ReadCase {
  std::string_view name;
  // Edits the case's own copy in place and may also change its size.
  std::function<void(std::vector<uint8_t>&)> change;
  bool accepted;
};

TEST(PortableServiceLease, ReaderAppliesEveryFieldRule) {
  const auto state = [](uint32_t s) { return [s](std::vector<uint8_t>& b) { Put32(b, 8, s); }; };
  const auto field32 = [](size_t at, uint32_t v) {
    return [at, v](std::vector<uint8_t>& b) { Put32(b, at, v); };
  };
  const auto field64 = [](size_t at, uint64_t v) {
    return [at, v](std::vector<uint8_t>& b) { Put64(b, at, v); };
  };
  const auto broker = [](uint32_t pid, uint32_t session, uint64_t time) {
    return [=](std::vector<uint8_t>& b) {
      Put32(b, 104, pid);
      Put32(b, 108, session);
      Put64(b, 112, time);
    };
  };
  // For rules that tie two fields together: moving only the launcher to session 0 would already
  // fail because the client's session differs. The captures are by value because the returned
  // function outlives the arguments.
  const auto both = [](auto first, auto second) {
    return [=](std::vector<uint8_t>& b) { first(b), second(b); };
  };
  const ReadCase cases[] = {
      {"unchanged", [](std::vector<uint8_t>&) {}, true},
      {"65671 bytes", [](std::vector<uint8_t>& b) { b.pop_back(); }, false},
      {"65673 bytes", [](std::vector<uint8_t>& b) { b.push_back(0); }, false},
      {"empty", [](std::vector<uint8_t>& b) { b.clear(); }, false},
      {"magic", [](std::vector<uint8_t>& b) { b[3] = '2'; }, false},
      {"version 0", field32(4, 0), false},
      {"version 2", field32(4, 2), false},
      {"count 3", field32(12, 3), false},
      {"count 5", field32(12, 5), false},
      {"state 0", state(0), false},
      {"state 2", state(2), true},
      {"state 4", state(4), true},
      {"state 5", state(5), false},
      {"state 3 without broker", state(3), false},
      {"state 3 with broker", both(state(3), broker(200, 1, 6000)), true},
      {"id in uppercase", [](std::vector<uint8_t>& b) { b[26] = 'A'; }, false},
      {"id not hex", [](std::vector<uint8_t>& b) { b[16] = 'g'; }, false},
      {"id of 31 digits", [](std::vector<uint8_t>& b) { b[47] = 0; }, false},
      {"byte 48 not zero", [](std::vector<uint8_t>& b) { b[48] = '0'; }, false},
      {"empty id", [](std::vector<uint8_t>& b) { b[16] = 0; }, false},
      {"unit 65666 not zero", [](std::vector<uint8_t>& b) { b[65667] = 1; }, false},
      {"empty command line", [](std::vector<uint8_t>& b) { b[132] = b[133] = 0; }, false},
      {"longest command line",
       [](std::vector<uint8_t>& b) {
         // Fills (65666 - 132) / 2 = 32767 units and leaves the last unit, at 65666, as the
         // terminating zero.
         for (size_t at = 132; at < 65666; at += 2) b[at] = 'a';
       },
       true},
      {"launcher pid 0", field32(56, 0), false},
      {"launcher time 0", field64(64, 0), false},
      {"client pid 0", field32(72, 0), false},
      {"client time 0", field64(80, 0), false},
      {"service pid 0", field32(88, 0), false},
      {"service time 0", field64(96, 0), false},
      {"client in another session", field32(76, 2), false},
      {"launcher and client in session 0", both(field32(60, 0), field32(76, 0)), true},
      {"service not in session 0", field32(92, 1), false},
      {"broker in state 1", broker(200, 1, 6000), true},
      {"broker without time", broker(200, 1, 0), false},
      {"broker in another session", broker(200, 2, 6000), false},
      {"broker time without pid", broker(0, 0, 6000), true},
      {"broker absent in state 2", state(2), true},
      {"broker absent in state 4", state(4), true},
  };
  const std::vector<uint8_t> valid = EncodeLeaseRecord(SampleLease());
  // The changes index as far as byte 65667 without a check, so the test stops here if the sample
  // was not encoded.
  ASSERT_EQ(valid.size(), kLeaseRecordSize);
  for (const ReadCase& c : cases) {
    std::vector<uint8_t> bytes = valid;
    c.change(bytes);
    // A new lease for each case, so that `present` cannot be left over from an accepted one.
    PortableServiceLease lease;
    EXPECT_EQ(DecodeLeaseRecord(bytes, lease), c.accepted) << c.name;
    EXPECT_EQ(lease.present, c.accepted) << c.name;
  }
}

TEST(PortableServiceLease, OnlyValidRecordsAreEncoded) {
  PortableServiceLease lease = SampleLease();
  lease.command_line = std::u16string(32767, u'a');
  EXPECT_EQ(EncodeLeaseRecord(lease).size(), kLeaseRecordSize);
  // One unit more than the field can hold together with its terminating zero.
  lease.command_line = std::u16string(32768, u'a');
  EXPECT_TRUE(EncodeLeaseRecord(lease).empty());
  // The explicit length keeps the zero inside the string; without it the text would end at "a" and
  // be valid.
  lease.command_line = std::u16string(u"a\0b", 3);
  EXPECT_TRUE(EncodeLeaseRecord(lease).empty());
  // Back to a valid lease, or the command line would be refused before the state mattered.
  lease = SampleLease();
  lease.state = static_cast<LeaseState>(5);
  EXPECT_TRUE(EncodeLeaseRecord(lease).empty());
}

}  // namespace
}  // namespace kivovpn_handoff
