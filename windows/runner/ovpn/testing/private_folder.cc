#include "windows/runner/ovpn/testing/private_folder.h"

#include <cstdlib>
#include <fstream>
#include <system_error>

namespace kivovpn::ovpn::testing {

PrivateFolder::~PrivateFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool PrivateFolder::Create(std::string& error) {
  std::error_code failure;
  const auto base = std::filesystem::temp_directory_path(failure);
  if (failure) {
    error = "no temporary folder: " + failure.message();
    return false;
  }
  std::string pattern = (base / "kivovpn-ovpn-XXXXXX").string();
  // mkdtemp makes the folder with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) {
    error = "cannot make a temporary folder under " + base.string();
    return false;
  }
  path_ = pattern;
  return true;
}

bool PrivateFolder::WriteFile(std::string_view name, std::string_view text,
                              std::string& error) const {
  // Written beside and renamed into place, so a reader (the server re-reading its CRL) never
  // sees half a file; the mode is set before any byte is written.
  const auto target = path_ / name;
  auto temporary = target;
  temporary += ".new";
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  if (!out) {
    error = "cannot create " + temporary.string();
    return false;
  }
  std::error_code failure;
  std::filesystem::permissions(
      temporary, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      failure);
  if (!failure) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (failure || !out) {
    error = "cannot write " + temporary.string();
    return false;
  }
  std::filesystem::rename(temporary, target, failure);
  if (failure) {
    error = "cannot put " + target.string() + " in place: " + failure.message();
    return false;
  }
  return true;
}

}  // namespace kivovpn::ovpn::testing
