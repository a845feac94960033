#include "windows/runner/platform/fakes/temp_root.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kivovpn::platform {
namespace {

std::filesystem::path MakeTempFolder() {
  // Short names keep socket paths below the kernel's 108-byte limit.
  std::string pattern = (std::filesystem::temp_directory_path() / "kv.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace

TempRoot::TempRoot() : path_(MakeTempFolder()), paths_(path_) {}

TempRoot::~TempRoot() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace kivovpn::platform
