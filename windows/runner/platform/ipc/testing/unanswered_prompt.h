// Test support: a stand-in for pkexec whose user never answers. Once it shows its prompt it names
// its process in a file, then waits until it is killed, holding what pkexec would hold open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kivovpn::platform {

class UnansweredPrompt {
 public:
  // Writes the stand-in program into `folder`.
  explicit UnansweredPrompt(const std::filesystem::path& folder);

  const std::filesystem::path& program() const { return program_; }
  // The stand-in's process id once its prompt shows; empty when none showed within 20 s.
  std::optional<uint32_t> AwaitShown() const;
  // Whether a prompt showed since the last Forget.
  bool shown() const;
  void Forget() const;

 private:
  std::filesystem::path program_;
  std::filesystem::path shown_;
};

}  // namespace kivovpn::platform
