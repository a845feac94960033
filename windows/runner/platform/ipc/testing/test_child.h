// A child process forked for a test: runs a function, optionally as another user, and hands its
// result back, so tests meet real processes and real peers of another account.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "windows/runner/platform/core/unique_handle.h"

namespace kivovpn::platform {

class TestChild {
 public:
  // Forks. The child drops to uid (and gid = uid, no supplementary groups) when one is given, runs
  // the body and exits at once with no clean-up of the parent's state. Empty when fork fails.
  static std::unique_ptr<TestChild> Start(std::function<uint32_t()> body,
                                          std::optional<uint32_t> uid = std::nullopt);

  TestChild(const TestChild&) = delete;
  TestChild& operator=(const TestChild&) = delete;
  // Kills and reaps a child still running.
  ~TestChild();

  uint32_t Pid() const { return pid_; }
  // Waits for the child's end and reaps it: the body's value, empty when it did not return one.
  std::optional<uint32_t> Join();
  // Ends the child at once (it is still reaped by Join or the destructor).
  void Kill();
  // Asks the child to end, as a service manager stops a program (SIGTERM).
  void Terminate();

 private:
  TestChild(uint32_t pid, UniqueHandle result) : pid_(pid), result_(std::move(result)) {}

  uint32_t pid_;
  UniqueHandle result_;  // read end of the pipe the child writes its value to
  bool reaped_ = false;
};

}  // namespace kivovpn::platform
