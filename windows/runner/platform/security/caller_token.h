// Who the serving thread works for: the pipe client's account (uid, gid, groups), the thread's
// current caller, its account text, and the scope that lends the thread that user's file identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivovpn::platform {

// An account's identity for file access. Empty (no uid) until made from an account.
class CallerToken {
 public:
  CallerToken() = default;
  CallerToken(uint32_t uid, uint32_t gid, std::vector<uint32_t> groups);

  // The account database's primary group and supplementary groups of uid; an account without an
  // entry gets gid = uid and no supplementary groups. Empty for an out-of-range uid.
  static CallerToken FromUid(uint32_t uid);
  // A pipe peer as the socket reported it (uid and gid); supplementary groups from the database.
  static CallerToken FromPeer(uint32_t uid, uint32_t gid);
  // The process's own effective identity.
  static CallerToken OfProcess();

  bool IsEmpty() const { return !uid_.has_value(); }
  uint32_t uid() const { return uid_.value_or(0); }
  uint32_t gid() const { return gid_; }
  const std::vector<uint32_t>& groups() const { return groups_; }

  bool operator==(const CallerToken&) const = default;

 private:
  std::optional<uint32_t> uid_;
  uint32_t gid_ = 0;
  std::vector<uint32_t> groups_;  // sorted, without duplicates
};

// The calling thread's caller token; empty in every thread until a CallerTokenScope sets it.
const CallerToken& CurrentCallerToken();

// Sets the thread's caller token for the scope's length and restores the previous one (scopes
// nest). It does not switch any identity by itself.
class CallerTokenScope {
 public:
  explicit CallerTokenScope(CallerToken token);
  ~CallerTokenScope();
  CallerTokenScope(const CallerTokenScope&) = delete;
  CallerTokenScope& operator=(const CallerTokenScope&) = delete;

 private:
  CallerToken previous_;
};

// "S-1-22-1-<uid>", "S-1-5-18" for root.
std::string AccountTextOfUid(uint32_t uid);

// The account text of the thread's caller token, or of the process's own user when none is set.
std::string GetCallerAccount();

// The calling thread's kernel id (as a log line or a temporary name records it).
uint32_t CurrentThreadId();

// Switches the calling thread's file-system identity (fsuid, fsgid, groups) to the token's user for
// the scope's length and always restores it. Only this thread changes. When ok() is false nothing
// was switched and the caller must touch nothing as that user.
class ImpersonationScope {
 public:
  explicit ImpersonationScope(const CallerToken& token);
  ~ImpersonationScope();
  ImpersonationScope(const ImpersonationScope&) = delete;
  ImpersonationScope& operator=(const ImpersonationScope&) = delete;

  bool ok() const { return error_ == 0; }
  // The Win32 code of the failed switch (0 when ok).
  uint32_t error() const { return error_; }

 private:
  void Restore();

  uint32_t error_ = 0;
  bool switched_ = false;
  uint32_t saved_fsuid_ = 0;
  uint32_t saved_fsgid_ = 0;
  std::vector<uint32_t> saved_groups_;
  bool groups_switched_ = false;
};

}  // namespace kivovpn::platform
