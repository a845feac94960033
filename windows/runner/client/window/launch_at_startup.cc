/*
 * Switches launching at sign-in on and off by writing or removing one desktop entry, and reads
 * that entry back to tell which it is. Set puts the command line into the Exec line and IsEnabled
 * looks for the same bytes through DesktopEntryLaunches, so a change to the quoting makes entries
 * written earlier read as not enabled. An empty folder or command line stands for unknown and
 * yields false, except that removal needs only the folder.
 */
#include "windows/runner/client/window/launch_at_startup.h"

#include <cstdlib>
#include <vector>

#include "windows/runner/common/integrity/hex_id.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/file_replace_whole.h"

namespace kivovpn::client {
namespace {

constexpr std::string_view kMinimizedArgument = " --minimized";
constexpr std::string_view kEntryGroup = "[Desktop Entry]";

// One line's key and value, spaces around the "=" ignored; false for a line without "=".
bool SplitEntryLine(std::string_view line, std::string_view& key, std::string_view& value) {
  // Splits at the first "=", so the value may hold more of them: "Exec = a=b" gives "Exec" and
  // "a=b". Spaces at the end of the value stay and count in the comparison.
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) return false;
  key = line.substr(0, equals);
  while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
  value = line.substr(equals + 1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return true;
}

// The group line has to come first, because DesktopEntryLaunches skips keys that stand before it.
std::string EntryText(std::string_view exec) {
  std::string text;
  text += kEntryGroup;
  text += "\nType=Application\nName=KivoVPN\nExec=";
  text += exec;
  text += "\nTerminal=false\n";
  return text;
}

}  // namespace

std::string StartupCommandLine(const std::optional<std::filesystem::path>& program) {
  if (!program || program->empty()) return {};
  // Inside double quotes the Exec syntax escapes ", `, $ and \ with a backslash and a field code's
  // % is doubled; the string-value escaping then doubles every backslash once more.
  std::string quoted = "\"";
  for (const char c : program->native()) {
    // Unsigned, so that the bytes of non-ASCII characters, 0x80 and up, are not negative and taken
    // for control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return {};
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
    } else if (c == '\\') {
      // Three here and the character itself appended below make four backslashes for one in the
      // path. A $ gets two in front, and a % becomes %%.
      quoted += "\\\\\\";
    } else if (c == '%') {
      quoted += '%';
    }
    quoted += c;
  }
  quoted += '"';
  quoted += kMinimizedArgument;
  return quoted;
}

std::filesystem::path UserAutostartFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // An unset, empty or relative value falls through to HOME.
  if (config != nullptr && config[0] == '/') return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::filesystem::path(home) / ".config/autostart";
  return {};
}

bool DesktopEntryLaunches(std::span<const uint8_t> entry, std::string_view exec) {
  if (entry.size() > kMaxAutostartEntrySize) entry = entry.first(kMaxAutostartEntrySize);
  const std::string_view text(reinterpret_cast<const char*>(entry.data()), entry.size());
  bool in_entry_group = false;
  bool exec_seen = false;
  bool launches = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack its newline; start then moves past the end and the loop stops.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.front() == '[') {
      // Any other group header switches matching off, so an Exec in a later group is not taken for
      // the entry's own.
      in_entry_group = line == kEntryGroup;
      continue;
    }
    std::string_view key, value;
    if (!in_entry_group || !SplitEntryLine(line, key, value)) continue;
    // Hidden wins wherever it stands in the group, so the scan does not stop at a matching Exec
    // line.
    if (key == "Hidden" && value == "true") return false;
    if (key == "Exec" && !exec_seen) {
      exec_seen = true;  // a key appears once; a repeated one does not count
      launches = value == exec;
    }
  }
  return launches;
}

bool LaunchAtStartup::IsEnabled() const {
  if (folder_.empty() || command_line_.empty()) return false;
  platform::UniqueHandle file;
  if (files_.OpenForRead(EntryPath(), file) != platform::kErrorSuccess) return false;
  std::vector<uint8_t> bytes(kMaxAutostartEntrySize);
  size_t got = 0;
  if (files_.Read(file, bytes, got) != platform::kErrorSuccess) return false;
  // Cut to what was read, so the unfilled rest of the buffer is not parsed as text.
  bytes.resize(got);
  return DesktopEntryLaunches(bytes, command_line_);
}

bool LaunchAtStartup::Set(bool enabled) const {
  if (folder_.empty()) return false;
  if (!enabled) {
    // Handled before the command line is checked, so an entry can be removed even when the
    // program's path is unknown.
    const uint32_t error = files_.Remove(EntryPath());
    return error == platform::kErrorSuccess || error == platform::kErrorFileNotFound ||
           error == platform::kErrorPathNotFound;
  }
  if (command_line_.empty()) return false;
  if (files_.CreateDirectories(folder_) != platform::kErrorSuccess) return false;
  const std::string id = integrity::NewRandomHexId();
  // Checked before the id becomes part of a file name; a bad one ends the write with the earlier
  // entry untouched.
  if (!integrity::IsLowerHex32(id)) return false;
  const std::string text = EntryText(command_line_);
  // A view into text, which must stay alive and unchanged until the replacement returns.
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // A fresh temporary name for each write, so two writers never share one.
  return platform::ReplaceWholeFile(files_, EntryPath(), bytes, ".tmp." + id,
                                    platform::WholeFileAccess::kOwnerOnly) ==
         platform::kErrorSuccess;
}

}  // namespace kivovpn::client
