/*
 * Makes and removes a real account on the machine by running useradd and userdel. Make refuses a
 * name already taken, creates the account, then looks it up for the uid that useradd chose; the
 * destructor keeps trying until the account is gone.
 */
#include "tools/demo/demo_user.h"

#include <pwd.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/testing/lab_command.h"

namespace kivovpn::demo {
namespace {

std::optional<uint32_t> UidOf(const std::string& name) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // getpwnam_r returns 0 with a null result for an unknown name, so both conditions are needed; a
  // failed lookup and a missing account give the same empty answer.
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(found->pw_uid);
}

}  // namespace

std::unique_ptr<DemoUser> DemoUser::Make(const std::string& name, std::string& reason) {
  if (UidOf(name)) {
    reason = "the user " + name + " exists already (left by an earlier run?): not reused; " +
             "remove it with userdel " + name;
    return nullptr;
  }
  // Numbered from the machine's UID_MIN, as a person's account is: not --system, whose low ids
  // the service's pipe refuses.
  std::string output;
  if (platform::RunLabCommand({"useradd", "--no-create-home", "--home-dir", "/nonexistent",
                               "--shell", "/usr/sbin/nologin", "--user-group", "--", name},
                              &output) != platform::kErrorSuccess) {
    reason = "cannot create the demo user " + name + ": " + output;
    return nullptr;
  }
  const std::optional<uint32_t> uid = UidOf(name);
  if (!uid) {
    reason = "the demo user " + name + " was created but cannot be found";
    return nullptr;
  }
  // The constructor is private, which std::make_unique could not call.
  return std::unique_ptr<DemoUser>(new DemoUser(name, *uid));
}

DemoUser::~DemoUser() {
  // userdel refuses an account still in use: the client's processes may take a moment to go.
  std::string output;
  // At most 50 tries, 100 ms apart: about five seconds besides the time userdel itself takes.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // A failed userdel still ends the loop if the account can no longer be found.
    if (platform::RunLabCommand({"userdel", "--", name_}, &output) == platform::kErrorSuccess ||
        !UidOf(name_)) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::cerr << "the demo user " << name_ << " could not be removed (userdel " << name_
            << "): " << output;
}

}  // namespace kivovpn::demo
