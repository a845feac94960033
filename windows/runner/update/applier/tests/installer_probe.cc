// A stand-in installer package: writes to $KIVOVPN_INSTALLER_PROBE/report how it was started (its
// arguments, effective uid, working folder and every descriptor it holds), then ends.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const char* folder = std::getenv("KIVOVPN_INSTALLER_PROBE");
  if (folder == nullptr) return 1;
  std::ostringstream report;
  // Listed before anything else is opened; the listing's own descriptor points into /proc.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (target.native().rfind("/proc/", 0) == 0) continue;
    report << "fd " << entry.path().filename().native() << " " << target.native() << "\n";
  }
  for (int i = 0; i < argc; ++i) report << "arg " << argv[i] << "\n";
  report << "euid " << ::geteuid() << "\n";
  report << "cwd " << fs::current_path().native() << "\n";
  // Written whole under another name first: the test never reads half a report.
  const fs::path path = fs::path(folder) / "report";
  std::ofstream(path.native() + ".part") << report.str();
  fs::rename(path.native() + ".part", path);
  return 0;
}
