// A stand-in for the update applier in the hand-off tests. It writes to
// $KIVOVPN_APPLIER_PROBE/report its arguments, one a line, then each descriptor it holds with what
// it refers to and, for a process handle, the pid it names; then does what
// $KIVOVPN_APPLIER_PROBE/script says: "exit N" (exit with Win32 code N), "ready N" (write N as the
// ready status, exit 0), "silent-exit" or "silent" (wait a few seconds without a status).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "windows/runner/platform/core/exit_codes.h"

namespace fs = std::filesystem;

namespace {

std::string ArgumentAfter(int argc, char** argv, const std::string& name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return "";
}

std::string PidOfHandle(const std::string& number) {
  std::ifstream info("/proc/self/fdinfo/" + number);
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("Pid:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 4));
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  const char* folder = std::getenv("KIVOVPN_APPLIER_PROBE");
  if (folder == nullptr) return 1;
  // Listed before anything else is opened; the listing's own descriptor points into /proc.
  std::map<int, std::string> handles;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (target.native().rfind("/proc/", 0) == 0) continue;
    handles[std::stoi(entry.path().filename())] = target.native();
  }
  std::ostringstream report;
  for (int i = 0; i < argc; ++i) report << "arg " << argv[i] << "\n";
  for (const auto& [number, target] : handles) {
    report << "fd " << number << " " << target;
    if (target == "anon_inode:[pidfd]") report << " pid " << PidOfHandle(std::to_string(number));
    report << "\n";
  }
  std::ofstream(fs::path(folder) / "report") << report.str();

  std::ifstream script_file(fs::path(folder) / "script");
  std::string action;
  uint32_t value = 0;
  script_file >> action >> value;
  if (action == "exit") std::exit(kivovpn::platform::ExitByteFromWin32(value));
  if (action == "ready") {
    const std::string ready = ArgumentAfter(argc, argv, "--ready-handle");
    std::FILE* pipe = std::fopen(("/proc/self/fd/" + ready).c_str(), "wb");
    if (pipe == nullptr) return 2;
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    std::fwrite(bytes, 1, sizeof bytes, pipe);
    std::fclose(pipe);
    return 0;
  }
  if (action == "silent") std::this_thread::sleep_for(std::chrono::seconds(3));
  return 0;
}
