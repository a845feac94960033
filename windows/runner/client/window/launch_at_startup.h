// Launching the client when the user signs in: an autostart desktop entry, "KivoVPN.desktop" in
// the user's autostart folder, whose Exec line starts this very program minimised. A copy of the
// client in another folder writes another line, so it reads as not enabled here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "windows/runner/platform/files/file_replace.h"

namespace kivovpn::client {

inline constexpr std::string_view kAutostartEntryName = "KivoVPN.desktop";
// The desktop entry is read no further than this.
inline constexpr size_t kMaxAutostartEntrySize = 65536;

// The Exec value that starts `program` minimised: the path in double quotes with the desktop-entry
// escapes (so no character of the path can change the command), then " --minimized". Empty
// without a program or for a path holding a control character, which no Exec line can carry.
std::string StartupCommandLine(const std::optional<std::filesystem::path>& program);

// $XDG_CONFIG_HOME/autostart when that is an absolute path, else $HOME/.config/autostart; empty
// when neither is known.
std::filesystem::path UserAutostartFolder();

// True when the entry's [Desktop Entry] group has an Exec value equal to `exec` byte for byte and
// is not hidden. Reads at most kMaxAutostartEntrySize bytes; never fails.
bool DesktopEntryLaunches(std::span<const uint8_t> entry, std::string_view exec);

class LaunchAtStartup {
 public:
  LaunchAtStartup(std::filesystem::path folder, std::string command_line,
                  platform::FileReplace files = {})
      : folder_(std::move(folder)),
        command_line_(std::move(command_line)),
        files_(std::move(files)) {}

  // The entry is a regular file (anything else at its name is not waited on) and launches exactly
  // the startup command line.
  bool IsEnabled() const;
  // Writes the entry whole (a new owner-only file under a fresh temporary name, flushed, then
  // moved over it) or removes it; removing an entry that is not there succeeds. False when the
  // folder or the command line is unknown or the file cannot be written or removed; a failed
  // write leaves the earlier entry as it was and no temporary file behind.
  bool Set(bool enabled) const;

 private:
  std::filesystem::path EntryPath() const { return folder_ / kAutostartEntryName; }

  std::filesystem::path folder_;
  std::string command_line_;
  platform::FileReplace files_;
};

}  // namespace kivovpn::client
