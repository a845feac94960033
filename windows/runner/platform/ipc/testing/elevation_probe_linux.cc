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
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
  if (argc >= 4 && std::strcmp(argv[1], "--launch") == 0) {
    using namespace kivovpn::platform;
    const std::vector<std::string> arguments(argv + 4, argv + argc);
    uint32_t error = 0;
    const auto started = SystemElevatedLauncher(argv[2], ElevationRoute::kAlwaysPrompt)
                             ->Launch(argv[3], arguments, {}, error);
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
