/*
 * Runs the real system notifier against a fake notify-send, then checks how long the call took and
 * exactly which arguments arrived. The process environment is changed for the call and put back
 * before the checks, so a failed expectation can't leak it into other tests.
 */
#include "windows/runner/update/applier/user_notifier.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/update/applier/tests/applier_test_support.h"

namespace kivovpn::update {
namespace {

namespace fs = std::filesystem;

// A notify-send on PATH that records its arguments one a line (NUL-separated) and then hangs:
// the notice is given its 2 s and no more.
TEST(UserNotifier, TheNotificationGetsTitleAndTextAsOneArgumentEachAndTwoSeconds) {
  platform::TempRoot root;
  const fs::path bin = root.path() / "bin";
  fs::create_directories(bin);
  const fs::path record = root.path() / "arguments";
  testing::WriteAll(bin / "notify-send", "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + record.native() +
                                             "'\nexec sleep 30\n");
  // The script is found through PATH and executed, so it needs its execute bits.
  fs::permissions(bin / "notify-send", fs::perms(0755));
  // Copied because setenv may invalidate the pointer getenv returned.
  const std::string saved_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  const char* saved_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // The copy is what gets restored; the pointer afterwards only tells whether the variable was set
  // at all, since unset and empty are put back differently.
  const std::string bus = saved_bus != nullptr ? saved_bus : "";
  ::setenv("PATH", (bin.native() + ":" + saved_path).c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);

  const auto start = std::chrono::steady_clock::now();
  SystemUserNotifier().Show(kSwapFailureTitle, SwapFailureText(5));
  const auto took = std::chrono::steady_clock::now() - start;

  ::setenv("PATH", saved_path.c_str(), 1);
  if (saved_bus != nullptr) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  // The lower bound shows that the call waited for the hanging script, with 100 ms of slack; the
  // upper one, far below the script's 30 s sleep, shows that it was cut off.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(10));
  // Each argument ends in a NUL, so the line breaks inside the text prove it was not split.
  EXPECT_EQ(testing::ReadAll(record),
            std::string("KivoVPN update") + '\0' +
                "The portable update could not be applied. Your previous version remains in its "
                "original folder or in the recovery backup.\n\nReference: "
                "update_portable_replace_failed\nWindows error: 5" +
                '\0');
}

}  // namespace
}  // namespace kivovpn::update
