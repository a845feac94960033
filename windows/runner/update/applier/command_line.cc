/*
 * Turns the argument vector into an UpdaterArguments or refuses it whole. The argument count and
 * the mode word pick the shape first, which makes every later fixed index valid; then switches are
 * compared at even positions and values read from the odd ones after them. Hash, version and
 * handles are checked here, while the source and target paths pass through unchecked.
 */
#include "windows/runner/update/applier/command_line.h"

#include <array>
#include <limits>

namespace kivovpn::update {
namespace {

// Fixed switch positions of each shape; the value of a switch is the next argument.
constexpr std::array<std::string_view, 3> kCommonSwitches = {"--source", "--sha256", "--version"};
// These follow the common switches, so they start at index 8.
constexpr std::array<std::string_view, 3> kPortableSwitches = {"--target", "--parent-handle",
                                                               "--ready-handle"};

}  // namespace

bool IsLowerHex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ParseHandleValue(std::string_view text, uint64_t& value) {
  if (text.empty()) return false;
  uint64_t result = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the result cannot wrap. With 1844674407370955161 read so far, a
    // next digit 5 gives exactly the 64-bit maximum and passes; a 6 is refused.
    if (result > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    result = result * 10 + digit;
  }
  if (result == 0) return false;
  // Written only on success; a refused text leaves the caller's value alone.
  value = result;
  return true;
}

std::optional<UpdaterArguments> ParseUpdaterCommandLine(std::span<const std::string> argv) {
  UpdaterArguments arguments;
  if (argv.size() == kInstallerArgumentCount && argv[1] == "--apply") {
    arguments.mode = UpdaterMode::kInstaller;
  } else if (argv.size() == kPortableArgumentCount && argv[1] == "--apply-portable") {
    arguments.mode = UpdaterMode::kPortable;
  } else {
    return std::nullopt;
  }
  for (size_t i = 0; i < kCommonSwitches.size(); ++i) {
    // For i = 1 this compares argv[4] with "--sha256", whose value is argv[5].
    if (argv[2 + 2 * i] != kCommonSwitches[i]) return std::nullopt;
  }
  arguments.source = argv[3];
  if (!IsLowerHex64(argv[5])) return std::nullopt;
  arguments.sha256 = argv[5];
  if (!integrity::ParseDottedVersion(argv[7], arguments.version)) return std::nullopt;
  if (arguments.mode == UpdaterMode::kInstaller) return arguments;

  for (size_t i = 0; i < kPortableSwitches.size(); ++i) {
    if (argv[8 + 2 * i] != kPortableSwitches[i]) return std::nullopt;
  }
  arguments.target = argv[9];
  // Handles are compared as numbers, so "7" and "007" count as equal and are refused: each must be
  // a descriptor of its own.
  if (!ParseHandleValue(argv[11], arguments.parent_handle) ||
      !ParseHandleValue(argv[13], arguments.ready_handle) ||
      arguments.parent_handle == arguments.ready_handle) {
    return std::nullopt;
  }
  return arguments;
}

}  // namespace kivovpn::update
