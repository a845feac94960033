/*
 * Writes a shell script that records its process id in a file and then sleeps, and lets a test
 * watch for that file. The file is the only link between the two: its presence means a prompt
 * showed, until Forget removes it.
 */
#include "windows/runner/platform/ipc/testing/unanswered_prompt.h"

#include <chrono>
#include <fstream>
#include <thread>

namespace kivovpn::platform {

namespace fs = std::filesystem;

UnansweredPrompt::UnansweredPrompt(const fs::path& folder)
    : program_(folder / "pkexec"), shown_(folder / "prompt-shown") {
  // The id is written whole before the file gets its name; `exec` keeps the process the same.
  std::ofstream(program_) << "#!/bin/sh\necho $$ > \"" << shown_.native() << ".new\"\nmv \""
                          << shown_.native() << ".new\" \"" << shown_.native()
                          << "\"\nexec sleep 3600\n";
  fs::permissions(program_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
}

std::optional<uint32_t> UnansweredPrompt::AwaitShown() const {
  // 20000 rounds of at least 1 ms make up the 20 s; the file is opened anew each round since it
  // may not exist yet.
  for (int i = 0; i < 20000; ++i) {
    std::ifstream in(shown_);
    if (uint32_t pid = 0; in >> pid) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

bool UnansweredPrompt::shown() const { return fs::exists(shown_); }

void UnansweredPrompt::Forget() const { fs::remove(shown_); }

}  // namespace kivovpn::platform
