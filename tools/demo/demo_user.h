// A login account made for the demo when no person's account is at hand (root, no sudo caller):
// an ordinary user in the machine's login range, since the service's pipe admits only root and
// login users, never a system account. Made fresh or not at all; removed when it goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace kivovpn::demo {

class DemoUser {
 public:
  // Empty with the reason when it could not be made; an account already so named is another
  // run's (or one left behind) and is not reused.
  static std::unique_ptr<DemoUser> Make(const std::string& name, std::string& reason);
  // Removes the account once nothing runs as it any more.
  ~DemoUser();
  DemoUser(const DemoUser&) = delete;
  DemoUser& operator=(const DemoUser&) = delete;

  const std::string& name() const { return name_; }
  uint32_t uid() const { return uid_; }

 private:
  DemoUser(std::string name, uint32_t uid) : name_(std::move(name)), uid_(uid) {}

  std::string name_;
  uint32_t uid_;
};

}  // namespace kivovpn::demo
