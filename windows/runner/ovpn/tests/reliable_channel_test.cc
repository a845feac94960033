/*
 * Runs two channel ends against each other in memory, with a fake clock in place of waiting.
 * Collect drains what one end wants to send and Deliver parses it and hands it to the other, so a
 * test can reorder, drop, repeat or alter packets in between. Stream bytes go in through
 * WriteStream and come out of ReadStream, while single control messages use QueueMessage and
 * PopControlMessage. Acks travel the same way back and free the sender's window.
 */
#include "windows/runner/ovpn/reliable_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "windows/runner/platform/core/fakes/clock_fake.h"

namespace kivovpn::ovpn {
namespace {

const SessionId kClient{{1, 1, 1, 1, 1, 1, 1, 1}};
const SessionId kServer{{2, 2, 2, 2, 2, 2, 2, 2}};

struct Wire {
  ControlHeader header;
  std::vector<uint8_t> body;
};

// The channel yields only opcode and body, so the sender's session id is added here, with key id
// 0. Draining has an effect: acks handed out in one call are not offered again in the next.
std::vector<Wire> Collect(ReliableChannel& channel, SessionId own) {
  std::vector<OutgoingControl> out;
  channel.CollectOutgoing(out);
  std::vector<Wire> wires;
  for (OutgoingControl& o : out) wires.push_back({{o.opcode, 0, own}, std::move(o.body)});
  return wires;
}

// The wire is left unchanged, so the same packet can be delivered again to act as a duplicate.
ControlVerdict Deliver(ReliableChannel& to, const Wire& wire) {
  const auto body = ParseControlBody(wire.header.opcode, wire.body);
  EXPECT_TRUE(body);
  return to.OnPacket(wire.header, *body);
}

// As 31 is odd, the pattern repeats only after 256 bytes. Neighbouring chunks of 100 or 50 bytes
// therefore differ, and a swapped or repeated chunk shows up in the comparison.
std::vector<uint8_t> Blob(size_t size) {
  std::vector<uint8_t> blob(size);
  for (size_t i = 0; i < size; ++i) blob[i] = static_cast<uint8_t>(i * 31 + 7);
  return blob;
}

TEST(ReliableChannel, CutsTheStreamIntoMessagesAndReassemblesItInOrder) {
  platform::FakeClock clock(0);
  ReliableChannel client(clock, kClient, 100);
  ReliableChannel server(clock, kServer, 100);
  const std::vector<uint8_t> blob = Blob(1'234);
  client.WriteStream(blob);
  // At 100 bytes a message the blob needs 13 messages, more than the window holds. The rest waits
  // as unsent stream bytes until acks make room.
  EXPECT_EQ(client.outstanding(), ReliableSender::kWindow);
  std::vector<uint8_t> received;
  // The round limit turns a stalled transfer into a failed comparison instead of an endless loop.
  for (int round = 0; round < 20 && received.size() < blob.size(); ++round) {
    std::vector<Wire> wires = Collect(client, kClient);
    std::reverse(wires.begin(), wires.end());  // everything arrives backwards
    for (const Wire& w : wires) {
      // The largest body: one count byte, four acks of 4 bytes, the 8-byte session they refer to,
      // a 4-byte message id and 100 bytes of payload.
      EXPECT_LE(w.body.size(), 1 + 4 * 4 + 8 + 4 + 100u);
      Deliver(server, w);
    }
    server.ReadStream(received);
    // The server has no messages of its own to carry the acks, so they leave in packets of their
    // own.
    for (const Wire& w : Collect(server, kServer)) {
      EXPECT_EQ(w.header.opcode, Opcode::kAckV1);
      Deliver(client, w);
    }
  }
  EXPECT_EQ(received, blob);
  EXPECT_EQ(client.outstanding(), 0u);
  EXPECT_EQ(client.unsent_stream_bytes(), 0u);
}

TEST(ReliableChannel, RecoversFromLossByRetransmission) {
  platform::FakeClock clock(0);
  ReliableChannel client(clock, kClient, 50);
  ReliableChannel server(clock, kServer, 50);
  const std::vector<uint8_t> blob = Blob(400);
  client.WriteStream(blob);
  std::vector<uint8_t> received;
  int sent = 0;
  for (int step = 0; step < 200 && received.size() < blob.size(); ++step) {
    for (const Wire& w : Collect(client, kClient)) {
      // The count runs on across steps, so a resent packet usually lands on another position and
      // gets through. Acks are not dropped in this test.
      if (++sent % 3 == 0) continue;  // every third packet is lost
      Deliver(server, w);
    }
    server.ReadStream(received);
    for (const Wire& w : Collect(server, kServer)) Deliver(client, w);
    // Without this the retransmission timeout would never expire. The first one is 2 s, four of
    // these steps, unless later acks trigger the resend sooner.
    clock.Advance(500);
  }
  EXPECT_EQ(received, blob);
}

TEST(ReliableChannel, PiggybacksAcksAndRefusesOtherSessions) {
  platform::FakeClock clock(0);
  ReliableChannel client(clock, kClient, 100);
  ReliableChannel server(clock, kServer, 100);
  ASSERT_TRUE(client.QueueMessage(Opcode::kControlHardResetClientV3, {}));
  const std::vector<Wire> reset = Collect(client, kClient);
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(reset[0].body, (std::vector<uint8_t>{0, 0, 0, 0, 0}));  // no acks, message 0
  Deliver(server, reset[0]);
  const uint8_t tlv[] = {0, 1, 0, 2, 0, 1};
  ASSERT_TRUE(server.QueueMessage(Opcode::kControlHardResetServerV2, tlv));
  const std::vector<Wire> reply = Collect(server, kServer);
  ASSERT_EQ(reply.size(), 1u);  // the ack rides on the reset: no separate ack packet
  const auto body = ParseControlBody(reply[0].header.opcode, reply[0].body);
  ASSERT_TRUE(body);
  ASSERT_EQ(body->acks.count, 1u);
  // An ack block names the session whose messages it acknowledges, here the client's, not the
  // sender's own.
  EXPECT_EQ(body->acks.remote_session, kClient);

  // Only the header's session changes; the acks still name kClient. The refusal further down
  // therefore has to come from the sender's session.
  Wire forged = reply[0];
  forged.header.session = SessionId{{9, 9, 9, 9, 9, 9, 9, 9}};
  ReliableChannel other(clock, SessionId{{3, 3, 3, 3, 3, 3, 3, 3}}, 100);
  EXPECT_EQ(Deliver(other, reply[0]), ControlVerdict::kWrongSession);  // acks name kClient

  EXPECT_EQ(Deliver(client, reply[0]), ControlVerdict::kAccepted);
  EXPECT_EQ(client.outstanding(), 0u);
  // The first accepted packet fixes the peer's session; from then on a packet under another one is
  // refused.
  EXPECT_EQ(client.remote_session(), kServer);
  EXPECT_EQ(Deliver(client, forged), ControlVerdict::kWrongSession);
  ReliableMessage message;
  ASSERT_TRUE(client.PopControlMessage(message));
  EXPECT_EQ(message.opcode, Opcode::kControlHardResetServerV2);
  EXPECT_EQ(message.payload, std::vector<uint8_t>(std::begin(tlv), std::end(tlv)));

  // The client acknowledges the reset on its next message, with the server's session.
  ASSERT_TRUE(client.QueueMessage(Opcode::kControlWkcV1, {}));
  const std::vector<Wire> next = Collect(client, kClient);
  ASSERT_EQ(next.size(), 1u);
  const auto next_body = ParseControlBody(next[0].header.opcode, next[0].body);
  ASSERT_TRUE(next_body);
  // Message ids count up per sender over all opcodes: the reset took 0, so this message gets 1.
  EXPECT_EQ(next_body->message_id, 1u);
  ASSERT_EQ(next_body->acks.count, 1u);
  EXPECT_EQ(next_body->acks.ids[0], 0u);
  EXPECT_EQ(next_body->acks.remote_session, kServer);
}

TEST(ReliableChannel, AcknowledgesDuplicatesButDeliversThemOnce) {
  platform::FakeClock clock(0);
  ReliableChannel client(clock, kClient, 100);
  ReliableChannel server(clock, kServer, 100);
  const uint8_t bytes[] = {1, 2, 3};
  client.WriteStream(bytes);
  const std::vector<Wire> wires = Collect(client, kClient);
  ASSERT_EQ(wires.size(), 1u);
  Deliver(server, wires[0]);
  // A repeat before any ack has left must not put the bytes into the stream twice.
  Deliver(server, wires[0]);
  std::vector<uint8_t> received;
  server.ReadStream(received);
  EXPECT_EQ(received, std::vector<uint8_t>(std::begin(bytes), std::end(bytes)));
  // Flushes the pending ack, so the one checked below can only stem from the third delivery. The
  // sender needs it if the first ack was lost; otherwise it would keep resending.
  Collect(server, kServer);
  Deliver(server, wires[0]);  // again after the ack went out: acked again
  const std::vector<Wire> acks = Collect(server, kServer);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].header.opcode, Opcode::kAckV1);
  // ReadStream appends, so the earlier bytes must go before emptiness means anything.
  received.clear();
  server.ReadStream(received);
  EXPECT_TRUE(received.empty());
}

TEST(ReliableChannel, RefusesOversizedMessages) {
  platform::FakeClock clock(0);
  ReliableChannel client(clock, kClient, 4);
  const uint8_t five[] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(client.QueueMessage(Opcode::kControlV1, five));
  // An ack packet carries no message id, so it cannot be queued for reliable delivery, even with
  // an empty payload.
  EXPECT_FALSE(client.QueueMessage(Opcode::kAckV1, {}));
}

}  // namespace
}  // namespace kivovpn::ovpn
