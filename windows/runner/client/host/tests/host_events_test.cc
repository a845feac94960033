/*
 * Checks two decisions that need no window or event loop: which power broadcast codes count as a
 * resume, and how the command line is read and then judged for a hidden start. The power test also
 * joins both halves of its path, turning a sleep flag into a broadcast code and judging that code
 * in turn.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows/runner/client/host/command_line_arguments.h"
#include "windows/runner/client/window/power_notifier.h"

namespace kivovpn::client {
namespace {

TEST(PowerBroadcasts, OnlyTheThreeResumeCodesCountAsResumed) {
  struct Case {
    uint32_t code;
    bool resumed;
  };
  constexpr Case kCases[] = {
      {18, true}, {7, true}, {6, true},     // automatic, after suspend, after standby
      {4, false}, {10, false}, {0, false}, {5, false}, {19, false},
  };
  for (const Case& c : kCases) EXPECT_EQ(IsResumeBroadcast(c.code), c.resumed) << c.code;
  // The flag is true on the way into sleep and false on the way out, so false has to give a resume
  // code.
  EXPECT_EQ(PowerBroadcastFromPrepareForSleep(false), kPowerResumeAutomatic);
  EXPECT_EQ(PowerBroadcastFromPrepareForSleep(true), kPowerSuspend);
  EXPECT_FALSE(IsResumeBroadcast(PowerBroadcastFromPrepareForSleep(true)));
}

TEST(CommandLine, MinimisedStartStaysHiddenOnlyWithATray) {
  struct Case {
    std::vector<std::string> arguments;
    bool tray;
    bool hidden;
  };
  const Case cases[] = {
      {{"--minimized"}, true, true},
      {{"--minimized"}, false, false},
      {{}, true, false},
      {{}, false, false},
      {{"--other", "--minimized"}, true, true},
      {{"--minimized=1"}, true, false},   // exactly the argument
      {{"--Minimized"}, true, false},
  };
  for (const Case& c : cases) EXPECT_EQ(StartsHidden(c.arguments, c.tray), c.hidden);
}

TEST(CommandLine, ArgumentsAfterTheNameAsCheckedText) {
  const std::string long_argument(kMaxArgumentCharacters + 10, 'a');
  const char* argv[] = {"kivovpn_windows", "--minimized", "bad\xFF", "été",
                        long_argument.c_str(), nullptr};
  // The count of 5 includes the program's name, so four come back. The argument with the invalid
  // byte stays as an empty string, which keeps the later ones at their positions, and the long one
  // is cut to the limit.
  const std::vector<std::string> arguments = ReadCommandLineArguments(5, argv);
  ASSERT_EQ(arguments.size(), 4u);
  EXPECT_EQ(arguments[0], "--minimized");
  EXPECT_EQ(arguments[1], "");
  EXPECT_EQ(arguments[2], "été");
  EXPECT_EQ(arguments[3], std::string(kMaxArgumentCharacters, 'a'));
}

}  // namespace
}  // namespace kivovpn::client
