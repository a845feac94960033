// The one account that controls the VPN runtime at a time, as its SID text; empty when none.
// Owned by the serving mode and touched only on its serving thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace kivovpn::dispatch {

class RuntimeOwner {
 public:
  RuntimeOwner() = default;
  explicit RuntimeOwner(std::string owner) : owner_(std::move(owner)) {}

  bool IsSet() const { return !owner_.empty(); }
  const std::string& Get() const { return owner_; }
  bool IsOwnedBy(std::string_view account) const { return IsSet() && owner_ == account; }
  bool IsOwnedByAnother(std::string_view account) const { return IsSet() && owner_ != account; }

  // Start-up (the owner of persisted protections) and the claim of a state-changing request.
  void Set(std::string_view account) { owner_.assign(account); }
  void Clear() { owner_.clear(); }

 private:
  std::string owner_;
};

}  // namespace kivovpn::dispatch
