#include "windows/runner/ovpn/client/client_config.h"

#include <gtest/gtest.h>

#include <string>

namespace kivovpn::ovpn {
namespace {

// Assignment is written out by hand (it wipes the old profile first): it must still carry every
// setting.
TEST(ClientConfig, AssignmentOverAnEarlierProfileCarriesEverything) {
  ClientConfig source;
  source.content = "client\nremote 198.18.2.2 1194\n";
  source.dco = false;
  source.proto_version_override = 4;
  source.compression_mode = "asym";
  source.socket_mark = 42;
  source.tun_name = "other0";
  source.connect_timeout_ms = 7;
  source.reconnect_pause_ms = 9;

  ClientConfig target;
  target.content = std::string(4096, 'k');  // an earlier, longer profile
  target = source;
  EXPECT_EQ(target.content, source.content);
  EXPECT_EQ(target.dco, source.dco);
  EXPECT_EQ(target.proto_version_override, source.proto_version_override);
  EXPECT_EQ(target.compression_mode, source.compression_mode);
  EXPECT_EQ(target.socket_mark, source.socket_mark);
  EXPECT_EQ(target.tun_name, source.tun_name);
  EXPECT_EQ(target.connect_timeout_ms, source.connect_timeout_ms);
  EXPECT_EQ(target.reconnect_pause_ms, source.reconnect_pause_ms);

  const ClientConfig& same = target;
  target = same;
  EXPECT_EQ(target.content, source.content);
}

}  // namespace
}  // namespace kivovpn::ovpn
