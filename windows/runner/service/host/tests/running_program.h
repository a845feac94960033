// Programs the host tests start through the shell's exec (so the pid is the one popen made): their
// output read line by line, their exit code read back through the exit-code table.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "windows/runner/platform/core/exit_codes.h"

namespace kivovpn::host::testing {

class RunningProgram {
 public:
  explicit RunningProgram(const std::string& command) : stream_(::popen(command.c_str(), "r")) {}
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  ~RunningProgram() { Finish(); }

  bool IsRunning() const { return stream_ != nullptr; }

  // The next line of its output; empty once it has ended.
  std::optional<std::string> ReadLine() {
    char line[256];
    if (stream_ == nullptr || std::fgets(line, sizeof line, stream_) == nullptr) {
      return std::nullopt;
    }
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  std::vector<std::string> ReadAll() {
    std::vector<std::string> lines;
    while (auto line = ReadLine()) lines.push_back(*line);
    return lines;
  }

  // Waits for its end: the Win32 code it exited with; empty when it did not exit.
  std::optional<uint32_t> Finish() {
    if (stream_ == nullptr) return std::nullopt;
    const int status = ::pclose(stream_);
    stream_ = nullptr;
    if (status == -1 || !WIFEXITED(status)) return std::nullopt;
    return platform::Win32FromExitByte(static_cast<uint8_t>(WEXITSTATUS(status)));
  }

 private:
  FILE* stream_;
};

// A command run to its end: its output lines and the Win32 code it exited with.
struct ProgramRun {
  std::vector<std::string> lines;
  std::optional<uint32_t> code;
};

inline ProgramRun RunCommand(const std::string& command) {
  RunningProgram program(command);
  ProgramRun run;
  run.lines = program.ReadAll();
  run.code = program.Finish();
  return run;
}

}  // namespace kivovpn::host::testing
