/*
 * Tests frame parsing, whole exchanges, split and oversized transfers, deadlines, aborts and
 * reconnection. Apart from the parser test, which works on plain bytes, the tests use a fixture
 * with one server and one connected client. Where a case needs malformed or partial traffic, the
 * client writes hand-built bytes straight to its connection, and the code under test reads them at
 * the other end. Several tests then send or read something more, to prove that a failure left no
 * stray bytes on the pipe.
 */
#include "windows/runner/common/broker_pipe/broker_frames.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/manual_reset_event.h"
#include "windows/runner/platform/core/secret_bytes.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/pipe.h"

namespace kivovpn::broker_pipe {
namespace {

using namespace kivovpn::platform;

// One fixed name is enough, because each test has a root of its own.
constexpr std::string_view kName = R"(\\.\pipe\KivoVPN-Service-v2-test)";

// Lays out the fields by itself instead of using the code under test, so a wrong byte order there
// cannot cancel itself out. A length of 256 becomes 00 01 00 00.
std::vector<uint8_t> Header(uint32_t magic, uint32_t version, uint32_t length) {
  std::vector<uint8_t> bytes;
  for (const uint32_t field : {magic, version, length}) {
    for (int shift = 0; shift < 32; shift += 8)
      bytes.push_back(static_cast<uint8_t>(field >> shift));
  }
  return bytes;
}

// Gives tests the raw bytes of a valid frame to cut where they like; the body starts at offset 12.
std::vector<uint8_t> Frame(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> bytes = Header(BrokerFrameHeader::kMagic, BrokerFrameHeader::kVersion,
                                      static_cast<uint32_t>(body.size()));
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A broker pipe server with one connected client, on real sockets in a private root.
class BrokerFramesTest : public testing::Test {
 protected:
  // The client opens first and the server accepts it afterwards. ConnectPipeClient succeeds for a
  // client that is already waiting, so the setup needs no second thread.
  void SetUp() override {
    uint32_t error = kErrorGenFailure;
    server_ = PipeServer::Create(root_.paths(), kName, PipeSecurity::AnyLocalUser(), SystemClock(),
                                 error);
    ASSERT_TRUE(server_) << error;
    client_ = OpenClient();
    ASSERT_TRUE(client_);
    ASSERT_EQ(ConnectPipeClient(*server_, {}, {}), kErrorSuccess);
  }

  std::unique_ptr<PipeConnection> OpenClient() {
    uint32_t error = kErrorGenFailure;
    auto client = PipeClient::Open(root_.paths(), kName, 0, SystemClock(), error);
    EXPECT_EQ(error, kErrorSuccess);
    return client;
  }

  // Writes the pieces one after another with a pause between them, so that the reader finds
  // each piece alone.
  std::thread WriteInPieces(std::vector<std::vector<uint8_t>> pieces) {
    // The pieces are moved into the thread, since the parameter is gone once this function
    // returns. The thread also uses client_, so the caller must join it before the test ends. A
    // failing ASSERT in here leaves the lambda and not the test.
    return std::thread([this, pieces = std::move(pieces)] {
      for (const auto& piece : pieces) {
        SystemSleeper().SleepMs(10);
        ASSERT_EQ(client_->Write(piece, {}, 0), kErrorSuccess);
      }
    });
  }

  // Declared first and so destroyed last: both pipe ends close before their root goes away.
  const TempRoot root_;
  const PipeTiming timing_{SystemClock()};
  std::unique_ptr<PipeServer> server_;
  std::unique_ptr<PipeConnection> client_;
};

TEST(ParseBrokerFrameHeader, AcceptsOnlyTheFormat) {
  struct Case {
    uint32_t magic, version, length;
    std::optional<uint32_t> expected;
  };
  constexpr uint32_t kMax = BrokerFrameHeader::kMaxBodyLength;
  // The lengths sit on both sides of each limit: 1 and the maximum pass, 0 and the maximum plus
  // one do not.
  const Case kCases[] = {
      {BrokerFrameHeader::kMagic, 1, 1, 1u},
      {BrokerFrameHeader::kMagic, 1, kMax, kMax},
      {BrokerFrameHeader::kMagic, 1, 0, std::nullopt},
      {BrokerFrameHeader::kMagic, 1, kMax + 1, std::nullopt},
      {BrokerFrameHeader::kMagic, 2, 5, std::nullopt},
      {0x32455056, 1, 5, std::nullopt},  // the endpoint record's magic
  };
  for (const Case& c : kCases) {
    const std::vector<uint8_t> header = Header(c.magic, c.version, c.length);
    EXPECT_EQ(ParseBrokerFrameHeader(std::span<const uint8_t, 12>(header.data(), 12)), c.expected)
        << c.magic << " " << c.version << " " << c.length;
  }
  // Written out byte by byte, so that this case does not depend on kMagic or the Header helper.
  // The length bytes 0, 1, 0, 0 read as 256.
  const std::array<uint8_t, 12> vpe1 = {'V', 'P', 'E', '1', 1, 0, 0, 0, 0, 1, 0, 0};
  EXPECT_EQ(ParseBrokerFrameHeader(vpe1), 256u);
}

TEST_F(BrokerFramesTest, RequestReplyAndAcknowledgement) {
  const auto request = Bytes("request body");
  const auto reply = Bytes("reply");
  ASSERT_EQ(WriteBrokerFrame(*client_, {}, request, 0, timing_), kErrorSuccess);
  // The old content is one byte longer than the 12-byte request, so a read that merely overwrote
  // it would leave a byte over.
  platform::SecretBytes got(Bytes("stale content"));
  ASSERT_EQ(ReadBrokerFrame(*server_, {}, got, 0, timing_), kErrorSuccess);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), request);
  ASSERT_EQ(WriteBrokerFrame(*server_, {}, reply, 0, timing_), kErrorSuccess);
  ASSERT_EQ(ReadBrokerFrame(*client_, {}, got, 0, timing_), kErrorSuccess);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), reply);
  ASSERT_EQ(WriteBrokerAcknowledgement(*client_, {}, 0, timing_), kErrorSuccess);
  EXPECT_TRUE(ReadBrokerAcknowledgement(*server_, {}, timing_));
}

TEST_F(BrokerFramesTest, HeaderAndBodySplitByThePeerAreReadWhole) {
  const auto body = Bytes("a body that arrives in three pieces");
  const std::vector<uint8_t> frame = Frame(body);
  // The first piece is there before the read starts, so the reader surely sees a partial header.
  ASSERT_EQ(client_->Write(std::span(frame).first(5), {}, 0), kErrorSuccess);
  // The cuts fall at offsets 5, 16 and 32 of a 47-byte frame. The second piece thus finishes the
  // header and brings the first 4 body bytes, which the header read must leave for the body read.
  std::thread writer = WriteInPieces({{frame.begin() + 5, frame.begin() + 12 + 4},
                                      {frame.begin() + 12 + 4, frame.begin() + 12 + 20},
                                      {frame.begin() + 12 + 20, frame.end()}});
  platform::SecretBytes got;
  EXPECT_EQ(ReadBrokerFrame(*server_, {}, got, 0, timing_), kErrorSuccess);
  writer.join();
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), body);
}

TEST_F(BrokerFramesTest, LargestBodyCrossesWhole) {
  std::vector<uint8_t> body(BrokerFrameHeader::kMaxBodyLength);
  // A period of 253 does not line up with power-of-two block sizes, so a lost, repeated or swapped
  // block of 256 or 4,096 bytes changes the pattern.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i % 253);
  uint32_t written = kErrorGenFailure;
  // The write has a thread of its own because a frame this large may not fit the pipe and would
  // then wait for a reader. The result is looked at after the join, when the thread can no longer
  // change it.
  std::thread writer([&] { written = WriteBrokerFrame(*server_, {}, body, 0, timing_); });
  platform::SecretBytes got;
  EXPECT_EQ(ReadBrokerFrame(*client_, {}, got, 0, timing_), kErrorSuccess);
  writer.join();
  EXPECT_EQ(written, kErrorSuccess);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), body);
}

TEST_F(BrokerFramesTest, BadHeaderFailsBeforeAnyBodyByteIsRead) {
  // In order: an empty body, one byte too many, version 0, and a magic one above the right one.
  const std::vector<uint8_t> kHeaders[] = {
      Header(BrokerFrameHeader::kMagic, 1, 0),
      Header(BrokerFrameHeader::kMagic, 1, BrokerFrameHeader::kMaxBodyLength + 1),
      Header(BrokerFrameHeader::kMagic, 0, 4),
      Header(0x31455057, 1, 4),
  };
  const auto after = Bytes("BODY");
  for (const auto& header : kHeaders) {
    ASSERT_EQ(client_->Write(header, {}, 0), kErrorSuccess);
    ASSERT_EQ(client_->Write(after, {}, 0), kErrorSuccess);
    platform::SecretBytes got;
    EXPECT_EQ(ReadBrokerFrame(*server_, {}, got, 0, timing_), kErrorInvalidData);
    EXPECT_TRUE(got.empty());
    // The next four bytes must be the start of the body, which proves that the refused header took
    // 12 bytes and no more. Reading them also empties the pipe for the next case.
    std::array<uint8_t, 4> next{};
    ASSERT_EQ(ReadPipeExact(*server_, {}, next, 0, timing_), kErrorSuccess);
    EXPECT_TRUE(std::equal(next.begin(), next.end(), after.begin()));
  }
}

TEST_F(BrokerFramesTest, RefusedBodiesWriteNothing) {
  const std::vector<uint8_t> empty;
  const std::vector<uint8_t> oversize(BrokerFrameHeader::kMaxBodyLength + 1, 0x55);
  EXPECT_EQ(WriteBrokerFrame(*server_, {}, empty, 0, timing_), kErrorInvalidParameter);
  EXPECT_EQ(WriteBrokerFrame(*server_, {}, oversize, 0, timing_), kErrorInvalidParameter);
  const auto body = Bytes("x");
  // Had a refused call written anything, the client would meet those bytes first and fail on the
  // header.
  ASSERT_EQ(WriteBrokerFrame(*server_, {}, body, 0, timing_), kErrorSuccess);
  platform::SecretBytes got;
  EXPECT_EQ(ReadBrokerFrame(*client_, {}, got, 0, timing_), kErrorSuccess);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), body);
}

TEST_F(BrokerFramesTest, SilentOrSlowClientIsDroppedAtTheDeadline) {
  // The second member replaces the default of 75,000 ms, so a deadline of 0 now means 50 ms from
  // the start of the call.
  const PipeTiming short_timing{SystemClock(), 50};
  platform::SecretBytes got;
  EXPECT_EQ(ReadBrokerFrame(*server_, {}, got, 0, short_timing), kErrorTimeout);

  // A header in time does not extend the frame's deadline for the body.
  const auto body = Bytes("never finished");
  const std::vector<uint8_t> frame = Frame(body);
  // Sends the whole header but 3 of the 14 body bytes, so the time-out strikes during the body
  // read, when the buffer already has its full size.
  ASSERT_EQ(client_->Write(std::span(frame).first(12 + 3), {}, 0), kErrorSuccess);
  EXPECT_EQ(ReadBrokerFrame(*server_, {}, got, 0, short_timing), kErrorTimeout);
  EXPECT_TRUE(got.empty());
  // At most three bytes could still be unread, too few for an acknowledgement, so this read also
  // runs into its deadline.
  EXPECT_FALSE(ReadBrokerAcknowledgement(*server_, {}, short_timing));
}

TEST_F(BrokerFramesTest, AbortEndsReadsAndWrites) {
  auto abort = ManualResetEvent::Create();
  platform::SecretBytes got;
  uint32_t read = kErrorGenFailure;
  // It does not matter whether the read or Set comes first: a manual-reset event stays set, so a
  // read that starts late still sees the abort.
  std::thread reader([&] { read = ReadBrokerFrame(*server_, abort->Handle(), got, 0, timing_); });
  abort->Set();
  reader.join();
  EXPECT_EQ(read, kErrorOperationAborted);

  // A reply that fits the pipe goes; the wait for its acknowledgement ends at the abort.
  const auto body = Bytes("reply");
  EXPECT_EQ(WriteBrokerFrame(*server_, abort->Handle(), body, 0, timing_), kErrorSuccess);
  EXPECT_FALSE(ReadBrokerAcknowledgement(*server_, abort->Handle(), timing_));
}

TEST_F(BrokerFramesTest, AcknowledgementMustBeAck1) {
  // Four bytes of the right length, wrong in the last one: the read succeeds and the comparison
  // has to fail.
  const auto wrong = Bytes("ACK2");
  ASSERT_EQ(client_->Write(wrong, {}, 0), kErrorSuccess);
  EXPECT_FALSE(ReadBrokerAcknowledgement(*server_, {}, timing_));
}

TEST_F(BrokerFramesTest, ClientClosingBeforeAcknowledgingFreesThePipeForTheNext) {
  const auto request = Bytes("request");
  ASSERT_EQ(WriteBrokerFrame(*client_, {}, request, 0, timing_), kErrorSuccess);
  platform::SecretBytes got;
  ASSERT_EQ(ReadBrokerFrame(*server_, {}, got, 0, timing_), kErrorSuccess);
  ASSERT_EQ(WriteBrokerFrame(*server_, {}, request, 0, timing_), kErrorSuccess);
  // With the default of 75 seconds in force, the failed acknowledgement comes from the closed
  // connection and not from a time-out.
  client_.reset();
  EXPECT_FALSE(ReadBrokerAcknowledgement(*server_, {}, timing_));
  // The old client has to be let go before the server can take another. The same server object
  // then accepts the next one, with no new pipe created.
  server_->Disconnect();
  EXPECT_EQ(server_->Peer(), nullptr);

  client_ = OpenClient();
  ASSERT_TRUE(client_);
  ASSERT_EQ(ConnectPipeClient(*server_, {}, {}), kErrorSuccess);
  ASSERT_EQ(WriteBrokerFrame(*client_, {}, request, 0, timing_), kErrorSuccess);
  EXPECT_EQ(ReadBrokerFrame(*server_, {}, got, 0, timing_), kErrorSuccess);
}

}  // namespace
}  // namespace kivovpn::broker_pipe
