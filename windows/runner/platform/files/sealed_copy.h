// A program's bytes in a sealed memory file. Once sealed, nobody (its maker included) can change,
// grow or shrink it, so a check of the copy holds for whatever is later started from it, while the
// file it was copied from may be replaced at any time by anyone who may write its folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/files/held_file.h"

namespace kivovpn::platform {

// Why a copy could not be made: the system's code and what failed, for the log.
struct SealFailure {
  uint32_t code = 0;
  std::string what;
};

// The one owner of the memory file; moved, never copied. The copy exists while its owner does.
class SealedCopy {
 public:
  // Copies every byte of `source` (read through its descriptor, from offset 0 to its size now) into
  // a new executable memory file named `name`, then seals it against writing, growing, shrinking
  // and further sealing. Empty with the reason in `failure`.
  static std::optional<SealedCopy> Make(const HeldFile& source, std::string_view name,
                                        SealFailure& failure);

  // A second descriptor of the copy, held for reading its bytes (the checks read through it).
  HeldFile Read() const;

  // The path by which a process allowed to look into this one (this account, or root) opens or
  // starts the copy while this owner lives: /proc/<this process>/fd/<descriptor>.
  std::filesystem::path ProcessPath() const;

 private:
  explicit SealedCopy(UniqueHandle handle) : handle_(std::move(handle)) {}

  UniqueHandle handle_;
};

// True when this process runs from a SealedCopy: its image is a memory file with all four seals.
bool RunsFromSealedCopy();

}  // namespace kivovpn::platform
