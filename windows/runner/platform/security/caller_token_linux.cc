#include "windows/runner/platform/security/caller_token.h"

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <utility>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {
namespace {

// The serving loop's client, per thread: requests of different threads never share an identity.
thread_local CallerToken current_caller;

// (uid_t)-1 is "no change" to the id calls, never an account.
constexpr uint32_t kNoId = UINT32_MAX;

void SortUnique(std::vector<uint32_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// Supplementary groups of the account named `user` with primary group gid.
std::vector<uint32_t> GroupsOfAccount(const char* user, gid_t gid) {
  std::vector<gid_t> list(64);
  for (int attempt = 0; attempt < 8; ++attempt) {
    int count = static_cast<int>(list.size());
    if (::getgrouplist(user, gid, list.data(), &count) >= 0) {
      return std::vector<uint32_t>(list.begin(), list.begin() + count);
    }
    if (count <= static_cast<int>(list.size())) break;
    list.resize(static_cast<size_t>(count));
  }
  return {gid};
}

// The thread's groups: the syscall reads this thread's credentials only.
bool ThreadGroups(std::vector<uint32_t>& out) {
  const long count = ::syscall(SYS_getgroups, 0, nullptr);
  if (count < 0) return false;
  std::vector<gid_t> list(static_cast<size_t>(count));
  if (count > 0 && ::syscall(SYS_getgroups, count, list.data()) != count) return false;
  out.assign(list.begin(), list.end());
  SortUnique(out);
  return true;
}

// glibc's setgroups() changes every thread of the process; the raw call changes only this one.
bool SetThreadGroups(const std::vector<uint32_t>& groups) {
  const std::vector<gid_t> list(groups.begin(), groups.end());
  return ::syscall(SYS_setgroups, list.size(), list.data()) == 0;
}

// setfsuid/setfsgid report no error; the value read back tells whether the switch took.
uint32_t CurrentFsuid() { return static_cast<uint32_t>(::setfsuid(static_cast<uid_t>(-1))); }
uint32_t CurrentFsgid() { return static_cast<uint32_t>(::setfsgid(static_cast<gid_t>(-1))); }

}  // namespace

CallerToken::CallerToken(uint32_t uid, uint32_t gid, std::vector<uint32_t> groups)
    : gid_(gid), groups_(std::move(groups)) {
  if (uid != kNoId && gid != kNoId) uid_ = uid;
  SortUnique(groups_);
}

CallerToken CallerToken::FromUid(uint32_t uid) {
  if (uid == kNoId) return {};
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr) {
    return CallerToken(uid, found->pw_gid, GroupsOfAccount(found->pw_name, found->pw_gid));
  }
  return CallerToken(uid, uid, {});
}

CallerToken CallerToken::FromPeer(uint32_t uid, uint32_t gid) {
  if (uid == kNoId || gid == kNoId) return {};
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr) {
    return CallerToken(uid, gid, GroupsOfAccount(found->pw_name, static_cast<gid_t>(gid)));
  }
  return CallerToken(uid, gid, {});
}

CallerToken CallerToken::OfProcess() {
  std::vector<uint32_t> groups;
  if (!ThreadGroups(groups)) groups.clear();
  return CallerToken(static_cast<uint32_t>(::geteuid()), static_cast<uint32_t>(::getegid()),
                     std::move(groups));
}

const CallerToken& CurrentCallerToken() { return current_caller; }

CallerTokenScope::CallerTokenScope(CallerToken token)
    : previous_(std::exchange(current_caller, std::move(token))) {}

CallerTokenScope::~CallerTokenScope() { current_caller = std::move(previous_); }

std::string AccountTextOfUid(uint32_t uid) {
  if (uid == 0) return "S-1-5-18";
  return "S-1-22-1-" + std::to_string(uid);
}

std::string GetCallerAccount() {
  const CallerToken& caller = CurrentCallerToken();
  return AccountTextOfUid(caller.IsEmpty() ? static_cast<uint32_t>(::geteuid()) : caller.uid());
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::gettid()); }

ImpersonationScope::ImpersonationScope(const CallerToken& token) {
  if (token.IsEmpty()) {
    error_ = kErrorInvalidHandle;
    return;
  }
  if (!ThreadGroups(saved_groups_)) {
    error_ = SetLastErrorFromErrno();
    return;
  }
  // An unprivileged process may still take its own identity: setgroups is skipped when the groups
  // are already the token's, since it needs the privilege even to set the same list.
  if (saved_groups_ != token.groups()) {
    if (!SetThreadGroups(token.groups())) {
      error_ = Win32FromErrno(errno);
      return;
    }
    groups_switched_ = true;
  }
  switched_ = true;
  // Each call answers with the identity it replaced: the one to restore.
  saved_fsgid_ = static_cast<uint32_t>(::setfsgid(static_cast<gid_t>(token.gid())));
  saved_fsuid_ = static_cast<uint32_t>(::setfsuid(static_cast<uid_t>(token.uid())));
  if (CurrentFsgid() != token.gid() || CurrentFsuid() != token.uid()) {
    error_ = kErrorAccessDenied;
    Restore();  // the caller touches nothing as anyone else
  }
}

ImpersonationScope::~ImpersonationScope() { Restore(); }

void ImpersonationScope::Restore() {
  if (!switched_ && !groups_switched_) return;
  ::setfsuid(static_cast<uid_t>(saved_fsuid_));
  ::setfsgid(static_cast<gid_t>(saved_fsgid_));
  if (groups_switched_) SetThreadGroups(saved_groups_);
  switched_ = false;
  groups_switched_ = false;
}

}  // namespace kivovpn::platform
