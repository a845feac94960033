/*
 * Locates and reads the diagnostic log for a test, under the uid of the running process; nothing
 * is cached between calls, so a test waiting for a line reads the whole file again each time.
 */
#include "app/testing/trace_file.h"

#include <algorithm>
#include <fstream>

#include "windows/runner/platform/security/caller_token.h"

namespace kivovpn::app::testing {

std::filesystem::path PrepareTraceFile(const platform::TempRoot& root) {
  const uint32_t uid = platform::CallerToken::OfProcess().uid();
  if (!root.MakeUserHome(uid)) return {};
  return root.paths().LocalAppData(uid) / "KivoVPN/diagnostic.log";
}

std::vector<std::string> ReadTraceLines(const std::filesystem::path& file) {
  std::ifstream stream(file);
  std::vector<std::string> lines;
  // A last line without its newline is returned too, so a line still being written can come back
  // cut short.
  for (std::string line; std::getline(stream, line);) lines.push_back(std::move(line));
  return lines;
}

int CountLinesWith(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<int>(std::count_if(
      lines.begin(), lines.end(),
      [text](const std::string& line) { return line.find(text) != std::string::npos; }));
}

}  // namespace kivovpn::app::testing
