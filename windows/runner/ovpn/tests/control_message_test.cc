#include "windows/runner/ovpn/control_message.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kivovpn::ovpn {
namespace {

TEST(ParseControlMessage, DispatchesByPrefix) {
  struct Case {
    std::string_view text;
    bool parsed;
    ControlMessageKind kind;
    std::string_view rest;
  };
  const Case cases[] = {
      {"AUTH_FAILED", true, ControlMessageKind::kAuthFailed, ""},
      {"AUTH_FAILED,Data channel cipher negotiation failed (no shared cipher)", true,
       ControlMessageKind::kAuthFailed, "Data channel cipher negotiation failed (no shared cipher)"},
      {"AUTH_PENDING,timeout 300", true, ControlMessageKind::kAuthPending, "timeout 300"},
      {"RESTART,[N]server going down\r\n", true, ControlMessageKind::kRestart,
       "[N]server going down"},
      {"HALT", true, ControlMessageKind::kHalt, ""},
      {"INFO_PRE,WEB_AUTH::https://x", true, ControlMessageKind::kInfoPre, "WEB_AUTH::https://x"},
      {"INFO,hello", true, ControlMessageKind::kInfo, "hello"},
      {"EXIT", true, ControlMessageKind::kExit, ""},
      {"PUSH_REPLY,ping 10", true, ControlMessageKind::kPushReply, "PUSH_REPLY,ping 10"},
      {"RESTARTED", true, ControlMessageKind::kUnknown, "RESTARTED"},
      {"CR_RESPONSE,abc", true, ControlMessageKind::kUnknown, "CR_RESPONSE,abc"},
      {"", false, ControlMessageKind::kUnknown, ""},
      {"\r\n", false, ControlMessageKind::kUnknown, ""},
      {"INFO,tab\there", false, ControlMessageKind::kUnknown, ""},
      {"INFO,\xc3\xa9", false, ControlMessageKind::kUnknown, ""},
  };
  for (const Case& c : cases) {
    const auto message = ParseControlMessage(
        {reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()});
    ASSERT_EQ(message.has_value(), c.parsed) << c.text;
    if (!message) continue;
    EXPECT_EQ(message->kind, c.kind) << c.text;
    EXPECT_EQ(message->text, c.rest) << c.text;
  }
}

}  // namespace
}  // namespace kivovpn::ovpn
