// Test support for the elevated start, in two roles:
//   elevation_probe <absolute program> [arguments...]   a stand-in for pkexec: marks every
//       inherited descriptor close-on-exec as pkexec does, then answers as KIVOVPN_FAKE_PROMPT
//       says: "dismiss" exits 126, "refuse" exits 127, anything else starts the program.
//   elevation_probe --record <file> [arguments...]      writes its arguments to the file, each
//       followed by a null byte, and exits 0.
//   elevation_probe --exit <code>                        exits with that code.
//   elevation_probe --descriptors <file>                 writes the numbers of the descriptors
//       it was started with, beyond the standard three, one a line, and exits 0.
//   elevation_probe --launch <prompt> <program> [arguments...]   the caller's side: starts the
//       program through the machine's launcher with that prompt, prints "<error> <pid>" once the
//       launch has returned (pid 0 when nothing was started) and exits 0.
//   elevation_probe --launch-sealed <prompt> <program> [arguments...]   as --launch, but starts a
//       sealed copy of the program by its descriptor path, after replacing the program in its
//       folder with a script that exits 3 (as another program of the account could meanwhile).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "windows/runner/platform/files/held_file.h"
#include "windows/runner/platform/files/sealed_copy.h"
#include "windows/runner/platform/ipc/elevated_launcher.h"

namespace {

void MarkInheritedCloseOnExec() {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) ::_exit(127);
  const int own = ::dirfd(folder);
  while (const dirent* entry = ::readdir(folder)) {
    const int handle = std::atoi(entry->d_name);
    if (handle > 2 && handle != own) ::fcntl(handle, F_SETFD, FD_CLOEXEC);
  }
  ::closedir(folder);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--record") == 0) {
    FILE* file = std::fopen(argv[2], "wb");
    if (file == nullptr) return 1;
    for (int i = 3; i < argc; ++i) std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, file);
    return std::fclose(file) == 0 ? 0 : 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "--exit") == 0) return std::atoi(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--descriptors") == 0) {
    FILE* file = std::fopen(argv[2], "wb");
    if (file == nullptr) return 1;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return 1;
    const int own[] = {::dirfd(folder), ::fileno(file)};
    while (const dirent* entry = ::readdir(folder)) {
      if (entry->d_name[0] == '.') continue;
      const int handle = std::atoi(entry->d_name);
      if (handle > 2 && handle != own[0] && handle != own[1]) std::fprintf(file, "%d\n", handle);
    }
    ::closedir(folder);
    return std::fclose(file) == 0 ? 0 : 1;
  }
  const bool sealed = argc >= 4 && std::strcmp(argv[1], "--launch-sealed") == 0;
  if (sealed || (argc >= 4 && std::strcmp(argv[1], "--launch") == 0)) {
    using namespace kivovpn::platform;
    const std::vector<std::string> arguments(argv + 4, argv + argc);
    std::optional<SealedCopy> copy;
    std::filesystem::path program = argv[3];
    if (sealed) {
      SealFailure failure;
      copy = SealedCopy::Make(HeldFile::Open(program, HeldKind::kRegularFile), "program", failure);
      if (!copy) {
        std::printf("%u 0 %s\n", failure.code, failure.what.c_str());
        return 0;
      }
      const std::string planted = program.string() + ".planted";
      FILE* script = std::fopen(planted.c_str(), "w");
      if (script == nullptr || std::fputs("#!/bin/sh\nexit 3\n", script) < 0 ||
          std::fclose(script) != 0 || ::chmod(planted.c_str(), 0755) != 0 ||
          std::rename(planted.c_str(), program.c_str()) != 0) {
        return 1;
      }
      program = copy->ProcessPath();
    }
    uint32_t error = 0;
    const auto started = SystemElevatedLauncher(argv[2], ElevationRoute::kAlwaysPrompt)
                             ->Launch(program, arguments, {}, error);
    std::printf("%u %u\n", error, started ? started->Identity().pid : 0u);
    return 0;
  }
  if (argc >= 2 && argv[1][0] == '/') {
    MarkInheritedCloseOnExec();
    const char* answer = std::getenv("KIVOVPN_FAKE_PROMPT");
    if (answer != nullptr && std::string(answer) == "dismiss") return 126;
    if (answer != nullptr && std::string(answer) == "refuse") return 127;
    ::execv(argv[1], argv + 1);
    return 127;
  }
  return 2;
}
