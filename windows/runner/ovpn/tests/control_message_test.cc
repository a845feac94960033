/*
 * Tests the two steps of reading control messages: ControlMessageInbox cuts incoming records into
 * messages at NUL bytes, and ParseControlMessage sorts one message by its prefix and returns its
 * text. The inbox tests feed several records to the same object, since it holds the unfinished
 * tail between calls.
 */
#include "windows/runner/ovpn/control_message.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/ovpn/control_message_inbox.h"

namespace kivovpn::ovpn {
namespace {

// PUSH_REPLY and unknown messages keep their whole text, while the other kinds lose the prefix and
// its comma. RESTARTED shows that a prefix counts only before a comma or the end. Trailing line
// ends are cut off, but a tab or a non-ASCII byte inside refuses the message.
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
       ControlMessageKind::kAuthFailed,
       "Data channel cipher negotiation failed (no shared cipher)"},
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
    const auto message =
        ParseControlMessage({reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()});
    ASSERT_EQ(message.has_value(), c.parsed) << c.text;
    // For refused rows the kind and rest columns are not looked at.
    if (!message) continue;
    EXPECT_EQ(message->kind, c.kind) << c.text;
    EXPECT_EQ(message->text, c.rest) << c.text;
  }
}

std::vector<std::string> TakeText(ControlMessageInbox& inbox, std::string_view record,
                                  bool& taken) {
  std::vector<platform::SecretBytes> messages;
  taken = inbox.Take({reinterpret_cast<const uint8_t*>(record.data()), record.size()}, messages);
  std::vector<std::string> texts;
  for (const auto& message : messages) texts.emplace_back(message.begin(), message.end());
  return texts;
}

TEST(ControlMessageInbox, CutsRecordsAtNulsAndKeepsTheUnfinishedPart) {
  using namespace std::string_view_literals;
  ControlMessageInbox inbox;
  bool taken = false;
  // The sv suffix keeps the NUL inside the literal; as a char pointer the text would end there.
  // "PUSH_" stays behind as five bytes.
  EXPECT_EQ(TakeText(inbox, "PUSH_REPLY,a\0PUSH_"sv, taken),
            std::vector<std::string>{"PUSH_REPLY,a"});
  EXPECT_TRUE(taken);
  EXPECT_EQ(inbox.unfinished_size(), 5u);
  // The kept "PUSH_" joins "REPLY,b". The extra NULs end empty messages, which are not handed out.
  EXPECT_EQ(TakeText(inbox, "REPLY,b\0\0\0INFO,x\0"sv, taken),
            (std::vector<std::string>{"PUSH_REPLY,b", "INFO,x"}));
  EXPECT_EQ(inbox.unfinished_size(), 0u);
}

TEST(ControlMessageInbox, RefusesAnUnfinishedMessagePastTheBound) {
  ControlMessageInbox inbox;
  bool taken = false;
  // Exactly kMaxUnfinishedSize bytes are still held; one byte more without a NUL makes Take fail.
  const std::string at_bound(ControlMessageInbox::kMaxUnfinishedSize, 'A');
  EXPECT_TRUE(TakeText(inbox, at_bound, taken).empty());
  EXPECT_TRUE(taken);
  EXPECT_TRUE(TakeText(inbox, "A", taken).empty());
  EXPECT_FALSE(taken);
  // A message that ends is taken whatever its length.
  ControlMessageInbox other;
  EXPECT_EQ(TakeText(other, at_bound + "A" + std::string(1, '\0'), taken).size(), 1u);
  EXPECT_TRUE(taken);
}

}  // namespace
}  // namespace kivovpn::ovpn
