#include "windows/runner/platform/ipc/elevated_launcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/platform/core/manual_reset_event.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/ipc/testing/unanswered_prompt.h"

namespace kivovpn::platform {
namespace {

namespace fs = std::filesystem;

const fs::path kProbe = KIVOVPN_ELEVATION_PROBE;

// The arguments the probe recorded, in order.
std::vector<std::string> Recorded(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> words;
  size_t start = 0;
  for (size_t at = 0; at < bytes.size(); ++at) {
    if (bytes[at] != '\0') continue;
    words.push_back(bytes.substr(start, at - start));
    start = at + 1;
  }
  return words;
}

class ElevatedLauncherTest : public ::testing::TestWithParam<ElevationRoute> {
 protected:
  void SetUp() override { ::unsetenv("KIVOVPN_FAKE_PROMPT"); }
  std::unique_ptr<ElevatedLauncher> launcher_ = SystemElevatedLauncher(kProbe, GetParam());
  TempRoot root_;
};

// Words a shell would act on reach the program unchanged, one argument each, and nothing runs.
TEST_P(ElevatedLauncherTest, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  const fs::path record = root_.path() / "arguments";
  const fs::path planted = root_.path() / "planted";
  const std::vector<std::string> arguments = {"--record",
                                              record.string(),
                                              "a b",
                                              "",
                                              "; touch " + planted.string(),
                                              "$(touch " + planted.string() + ")",
                                              "'\"*",
                                              "\\n"};
  uint32_t error = 0;
  const auto process = launcher_->Launch(kProbe, arguments, {}, error);
  ASSERT_NE(process, nullptr) << error;
  ASSERT_TRUE(process->Wait(20000));
  EXPECT_EQ(process->ExitCode(), 0u);
  EXPECT_EQ(Recorded(record), std::vector<std::string>(arguments.begin() + 2, arguments.end()));
  EXPECT_FALSE(fs::exists(planted));
}

// A descriptor of the client that is not close-on-exec (a file opened with plain fopen) does not
// reach the elevated program, on either route.
TEST_P(ElevatedLauncherTest, TheProgramInheritsNoDescriptorOfTheClient) {
  const fs::path held = root_.path() / "held";
  std::ofstream(held) << "x";
  std::FILE* inheritable = std::fopen(held.c_str(), "r");
  ASSERT_NE(inheritable, nullptr);
  const fs::path record = root_.path() / "descriptors";
  uint32_t error = 0;
  const auto process = launcher_->Launch(
      kProbe, std::vector<std::string>{"--descriptors", record.string()}, {}, error);
  std::fclose(inheritable);
  ASSERT_NE(process, nullptr) << error;
  ASSERT_TRUE(process->Wait(20000));
  EXPECT_EQ(process->ExitCode(), 0u);
  std::ifstream in(record);
  const std::string listed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(listed, "");
}

TEST_P(ElevatedLauncherTest, TheExitCodeIsReadThroughTheExitCodeTable) {
  uint32_t error = 0;
  const auto process =
      launcher_->Launch(kProbe, std::vector<std::string>{"--exit", "5"}, {}, error);
  ASSERT_NE(process, nullptr) << error;
  ASSERT_TRUE(process->Wait(20000));
  EXPECT_EQ(process->ExitCode(), kErrorAccessDenied);
}

TEST_P(ElevatedLauncherTest, RelativeProgramsAndNullBytesAreRefused) {
  uint32_t error = 0;
  EXPECT_EQ(launcher_->Launch("elevation_probe", {}, {}, error), nullptr);
  EXPECT_EQ(error, kErrorInvalidParameter);
  const std::vector<std::string> arguments = {std::string("a\0b", 3)};
  EXPECT_EQ(launcher_->Launch(kProbe, arguments, {}, error), nullptr);
  EXPECT_EQ(error, kErrorInvalidParameter);
}

INSTANTIATE_TEST_SUITE_P(Routes, ElevatedLauncherTest,
                         ::testing::Values(ElevationRoute::kByAccount,
                                           ElevationRoute::kAlwaysPrompt),
                         [](const auto& info) {
                           return info.param == ElevationRoute::kByAccount ? "ByAccount"
                                                                           : "ThroughPrompt";
                         });

// The prompt's answers: dismissed is 1223, refused 5, and neither leaves a process.
TEST(ElevatedLauncherPromptTest, DismissedAndRefusedPromptsStartNothing) {
  const auto launcher = SystemElevatedLauncher(kProbe, ElevationRoute::kAlwaysPrompt);
  TempRoot root;
  const fs::path record = root.path() / "arguments";
  const std::vector<std::string> arguments = {"--record", record.string()};
  for (const auto& [answer, expected] :
       {std::pair{"dismiss", kErrorCancelled}, std::pair{"refuse", kErrorAccessDenied}}) {
    ::setenv("KIVOVPN_FAKE_PROMPT", answer, 1);
    uint32_t error = 0;
    EXPECT_EQ(launcher->Launch(kProbe, arguments, {}, error), nullptr) << answer;
    EXPECT_EQ(error, expected) << answer;
    EXPECT_FALSE(fs::exists(record)) << answer;
  }
  ::unsetenv("KIVOVPN_FAKE_PROMPT");
}

// The caller quits while the prompt waits for the user: the prompt ends, nothing is started and
// the launch answers cancelled; an abort that came before the launch shows no prompt at all.
TEST(ElevatedLauncherPromptTest, AnAbortEndsAPendingPrompt) {
  TempRoot root;
  const UnansweredPrompt prompt(root.path());
  const auto launcher = SystemElevatedLauncher(prompt.program(), ElevationRoute::kAlwaysPrompt);
  const fs::path record = root.path() / "arguments";
  const std::vector<std::string> arguments = {"--record", record.string()};
  const auto abort = ManualResetEvent::Create();
  ASSERT_NE(abort, nullptr);
  auto launched = std::async(std::launch::async, [&] {
    uint32_t error = 0;
    const bool started = launcher->Launch(kProbe, arguments, abort->Handle(), error) != nullptr;
    return std::pair{started, error};
  });
  const std::optional<uint32_t> prompt_pid = prompt.AwaitShown();
  abort->Set();  // also when the prompt never showed, so that the launch cannot hang the test
  ASSERT_TRUE(prompt_pid.has_value());
  ASSERT_EQ(launched.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto [started, error] = launched.get();
  EXPECT_FALSE(started);
  EXPECT_EQ(error, kErrorCancelled);
  uint32_t open_error = 0;
  EXPECT_EQ(ProcessRef::Open(*prompt_pid, open_error), nullptr);  // ended and reaped
  EXPECT_FALSE(fs::exists(record));

  prompt.Forget();
  uint32_t late_error = 0;
  EXPECT_EQ(launcher->Launch(kProbe, arguments, abort->Handle(), late_error), nullptr);
  EXPECT_EQ(late_error, kErrorCancelled);
  EXPECT_FALSE(prompt.shown());
}

// The probe as a prompt that other accounts can run and that runs as root, as pkexec does.
::testing::AssertionResult MakeRootPrompt(const TempRoot& root, const fs::path& prompt) {
  fs::permissions(root.path(), fs::perms(0755));
  fs::copy_file(kProbe, prompt);
  if (::chown(prompt.c_str(), 0, 0) != 0) return ::testing::AssertionFailure() << "chown";
  fs::permissions(prompt, fs::perms(04755));
  return ::testing::AssertionSuccess();
}

// An ordinary account's prompt runs as root, whose image that account may not read: the launch
// still returns once the prompt has started the program, not when the program ends.
TEST(ElevatedLauncherPromptTest, AnOrdinaryAccountsLaunchReturnsOnceTheProgramRuns) {
  ::unsetenv("KIVOVPN_FAKE_PROMPT");
  TempRoot root;
  const fs::path prompt = root.path() / "prompt";
  ASSERT_TRUE(MakeRootPrompt(root, prompt));
  const auto begun = std::chrono::steady_clock::now();
  FILE* caller =
      ::popen(("setpriv --reuid=4242 --regid=4242 --clear-groups --inh-caps=-all '" +
               kProbe.string() + "' --launch '" + prompt.string() + "' /usr/bin/sleep 60")
                  .c_str(),
              "r");
  ASSERT_NE(caller, nullptr);
  // One line only: the started program holds the output open until it ends.
  char line[64] = {};
  const bool answered = std::fgets(line, sizeof line, caller) != nullptr;
  const auto took = std::chrono::steady_clock::now() - begun;
  unsigned error = 1, pid = 0;
  const bool parsed = answered && std::sscanf(line, "%u %u", &error, &pid) == 2;
  if (pid != 0) {
    uint32_t open_error = 0;
    if (const auto started = ProcessRef::Open(pid, open_error)) KillProcess(*started);
  }
  ::pclose(caller);
  ASSERT_TRUE(parsed) << line;
  EXPECT_EQ(error, kErrorSuccess);
  EXPECT_NE(pid, 0u);
  EXPECT_LT(took, std::chrono::seconds(30));
}

// An ordinary account has root start its sealed copy of a program by the copy's descriptor path,
// and replaces the program in its folder before the start: root runs the copy all the same.
TEST(ElevatedLauncherPromptTest, RootStartsAnOrdinaryAccountsSealedCopyNotTheReplacedFile) {
  ::unsetenv("KIVOVPN_FAKE_PROMPT");
  TempRoot root;
  const fs::path prompt = root.path() / "prompt";
  ASSERT_TRUE(MakeRootPrompt(root, prompt));
  // The account's own folder, where it may replace the program.
  const fs::path folder = root.path() / "portable";
  fs::create_directory(folder);
  fs::copy_file(kProbe, folder / "program");
  for (const fs::path& path : {folder, folder / "program"}) {
    ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
  }
  const fs::path record = root.path() / "arguments";
  FILE* caller =
      ::popen(("setpriv --reuid=4242 --regid=4242 --clear-groups --inh-caps=-all '" +
               kProbe.string() + "' --launch-sealed '" + prompt.string() + "' '" +
               (folder / "program").string() + "' --record '" + record.string() + "' a 'b c'")
                  .c_str(),
              "r");
  ASSERT_NE(caller, nullptr);
  // Read to the end: the started program holds the output open until it has written its record.
  std::string output;
  char chunk[256];
  while (std::fgets(chunk, sizeof chunk, caller) != nullptr) output += chunk;
  ::pclose(caller);
  unsigned error = 1, pid = 0;
  ASSERT_EQ(std::sscanf(output.c_str(), "%u %u", &error, &pid), 2) << output;
  EXPECT_EQ(error, kErrorSuccess) << output;
  EXPECT_NE(pid, 0u);
  EXPECT_EQ(Recorded(record), (std::vector<std::string>{"a", "b c"}));
  std::ifstream in(folder / "program");
  std::string first_line;
  std::getline(in, first_line);
  EXPECT_EQ(first_line, "#!/bin/sh");  // replaced before the start
}

TEST(ElevatedLauncherPromptTest, AMissingPromptProgramIsFileNotFound) {
  TempRoot root;
  const auto launcher =
      SystemElevatedLauncher(root.path() / "no-pkexec", ElevationRoute::kAlwaysPrompt);
  uint32_t error = 0;
  EXPECT_EQ(launcher->Launch(kProbe, std::vector<std::string>{"--exit", "0"}, {}, error), nullptr);
  EXPECT_EQ(error, kErrorFileNotFound);
}

}  // namespace
}  // namespace kivovpn::platform
