#include "windows/runner/platform/core/testing/temp_root.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include "windows/runner/platform/ipc/program_group.h"
#include "windows/runner/platform/security/caller_token.h"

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

bool TempRoot::MakeUserHome(uint32_t uid) const {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::permissions(path_, fs::perms(0755), error);
  const fs::path homes = path_ / "home";
  fs::create_directory(homes, error);
  // Writable by everyone only while the user makes its folder, like a sticky /tmp.
  fs::permissions(homes, fs::perms(01777), error);
  bool made = false;
  {
    const ImpersonationScope as_user(CallerToken::FromUid(uid));
    made = as_user.ok() && (fs::create_directory(paths_.UserHome(uid), error) ||
                            fs::is_directory(paths_.UserHome(uid), error));
  }
  fs::permissions(homes, fs::perms(0755), error);
  return made;
}

TempRoot::~TempRoot() {
  // A program run under this root may have made the root's client group.
  ProgramGroup::RemoveIfPresent(paths_.ClientProgramGroup());
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace kivovpn::platform
