/*
 * Pins the text form of the WireGuard control protocol without any device or socket. One test
 * builds a set request from filled-in settings and compares it byte for byte, then spoils one
 * field at a time and expects no request. The other parses a full get reply field by field, goes
 * through a table of replies that must be refused, and ends with the shorter replies to a set
 * request.
 */
#include "windows/runner/platform/network/wireguard_uapi.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kivovpn::platform {
namespace {

std::span<const uint8_t> Bytes(std::string_view text) {
  // The span only borrows the text, so the text must outlive it; the callers pass literals or a
  // named string.
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string Text(const SecretBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A key is 32 bytes, so 64 hex digits: 0xAA repeated gives 64 times 'a', and 0x11 gives 64 times
// '1'.
const std::string kHexA(64, 'a');
const std::string kHex1(64, '1');

TEST(WireGuardUapi, BuildsTheSetRequestWithHexKeys) {
  WireGuardDeviceSettings settings;
  settings.private_key = SecretBytes(32, 0xAA);
  settings.fwmark = 0x20000000;
  settings.peer.public_key.fill(0x11);
  settings.peer.preshared_key = SecretBytes(32, 0x01);
  settings.peer.endpoint = "198.18.2.2:51820";
  settings.peer.allowed_ips = {"0.0.0.0/0", "::/0"};
  settings.peer.persistent_keepalive_s = 25;
  const auto request = BuildWireGuardSetRequest(settings);
  ASSERT_TRUE(request);
  std::string preshared;
  // Bytes of 0x01 show that the leading zero of each byte is kept; the request prints fwmark in
  // decimal instead, 0x20000000 as 536870912.
  for (int i = 0; i < 32; ++i) preshared += "01";
  EXPECT_EQ(Text(*request), "set=1\nprivate_key=" + kHexA +
                                "\nlisten_port=0\nfwmark=536870912\nreplace_peers=true\n"
                                "public_key=" + kHex1 + "\npreshared_key=" + preshared +
                                "\nendpoint=198.18.2.2:51820\npersistent_keepalive_interval=25\n"
                                "replace_allowed_ips=true\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n\n");

  // A text that would start another line, or a key of the wrong size, makes no request.
  WireGuardDeviceSettings bad = settings;
  // Were the line break let through, the text after it would be read as a private_key line of its
  // own.
  bad.peer.endpoint = "198.18.2.2:51820\nprivate_key=" + kHexA;
  EXPECT_FALSE(BuildWireGuardSetRequest(bad));
  bad = settings;
  bad.peer.allowed_ips.push_back("10.0.0.0/8\n");
  EXPECT_FALSE(BuildWireGuardSetRequest(bad));
  bad = settings;
  bad.private_key.resize(31);
  EXPECT_FALSE(BuildWireGuardSetRequest(bad));
}

TEST(WireGuardUapi, ReadsTheGetReplyAndRefusesEverythingElse) {
  const std::string reply = "private_key=" + kHexA +
                            "\nlisten_port=51820\nfwmark=536870912\npublic_key=" + kHex1 +
                            "\nendpoint=198.18.2.2:51820\nlast_handshake_time_sec=1700000000\n"
                            "last_handshake_time_nsec=5\ntx_bytes=92\nrx_bytes=148\n"
                            "persistent_keepalive_interval=25\nallowed_ip=0.0.0.0/0\n"
                            "protocol_version=1\nerrno=0\n\n";
  const auto state = ReadWireGuardGetReply(Bytes(reply));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->listen_port, 51820);
  EXPECT_EQ(state->fwmark, 0x20000000u);
  ASSERT_EQ(state->peers.size(), 1u);
  EXPECT_EQ(state->peers[0].public_key[0], 0x11);
  EXPECT_EQ(state->peers[0].last_handshake_sec, 1700000000u);
  EXPECT_EQ(state->peers[0].last_handshake_nsec, 5u);
  EXPECT_EQ(state->peers[0].tx_bytes, 92u);
  EXPECT_EQ(state->peers[0].rx_bytes, 148u);

  // The entries that test a single line still end in errno=0 and an empty line, so the refusal
  // comes from that line alone.
  const std::string_view kRefused[] = {
      "errno=-22\n\n",                                  // the device's own refusal
      "listen_port=1\nerrno=0\n",                       // no closing empty line
      "listen_port=1\nerrno=0\n\nmore",                 // text after it
      "listen_port=70000\nerrno=0\n\n",                 // out of range
      "tx_bytes=1\nerrno=0\n\n",                        // a peer counter before any peer
      "public_key=11\nerrno=0\n\n",                     // short key
      "listen_port=\nerrno=0\n\n",                      // empty number
      "listen_port=-1\nerrno=0\n\n",                    // sign
      "unknown=1\nerrno=0\n\n",                         // a line we do not know
      "listen_port 1\nerrno=0\n\n",                     // no equals sign
      "",
  };
  for (const std::string_view bad : kRefused) EXPECT_FALSE(ReadWireGuardGetReply(Bytes(bad))) << bad;

  EXPECT_EQ(ReadWireGuardSetReply(Bytes("errno=0\n\n")), 0);
  // A refusal is a valid answer to a set request and comes back as its number, while the get
  // reader above gives nothing for the same text.
  EXPECT_EQ(ReadWireGuardSetReply(Bytes("errno=-22\n\n")), -22);
  EXPECT_FALSE(ReadWireGuardSetReply(Bytes("errno=0\n")));
  // A set reply carries no state lines, even ones that a get reply may hold.
  EXPECT_FALSE(ReadWireGuardSetReply(Bytes("fwmark=1\nerrno=0\n\n")));
}

}  // namespace
}  // namespace kivovpn::platform
