/*
 * Runs the secure store against real files under a temporary root with two user homes, and checks
 * both the returned results and what is left on disk. A caller scope picks the user whose folder
 * the store works in; tests without one work as the process's own user. Faults for the replace and
 * delete steps come from a queue in the fixture, and a fake sleeper records the waits between
 * attempts, so retry behaviour is checked without real delays. The tests that queue faults fill
 * the queue only after the first write, which therefore goes through undisturbed.
 */
#include "windows/runner/common/secure_store/secure_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "windows/runner/platform/core/fakes/clock_fake.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/held_file.h"
#include "windows/runner/platform/ipc/testing/test_child.h"

namespace kivovpn::secure_store {
namespace {

using platform::CallerToken;
using platform::CallerTokenScope;
using platform::FileOperation;
using platform::SecretBytes;

constexpr uint32_t kTestUid = 4242;
constexpr uint32_t kOtherUid = 4343;

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }
std::string Text(const SecretBytes& bytes) { return {bytes.begin(), bytes.end()}; }

// A machine root with the homes of two test users, each made by (so owned by) its user.
class SecureStoreTest : public ::testing::Test {
 protected:
  // The fatal assertion keeps a test body from running when a home could not be made, so later
  // ownership checks never work on a half-built root.
  void SetUp() override {
    for (const uint32_t uid : {kTestUid, kOtherUid}) ASSERT_TRUE(root_.MakeUserHome(uid));
  }

  std::filesystem::path Folder(uint32_t uid) const {
    return root_.paths().LocalAppData(uid) / "KivoVPN";
  }

  // A store whose replace and remove steps fail with the given codes, one per call, then succeed.
  SecureStore StoreWithFaults(std::vector<uint32_t> faults) {
    // The hook reads the fixture's queue at each call rather than a copy, so a test can refill
    // faults_ after the store is built. The store refers to the fixture's clock and sleeper and
    // must not outlive it.
    faults_ = std::move(faults);
    return SecureStore(root_.paths(), clock_, sleeper_,
                       platform::FileReplace([this](FileOperation, const std::filesystem::path& to) {
                         // Emptied on every call, so after an operation the list shows the folder
                         // as it stood just before the last attempted step.
                         folder_at_fault_.clear();
                         // With an error code, a folder that does not exist yields an empty
                         // listing instead of an exception.
                         std::error_code absent;
                         for (const auto& entry : std::filesystem::directory_iterator(
                                  to.parent_path(), absent)) {
                           folder_at_fault_.push_back(entry.path().filename().string());
                         }
                         // An empty queue lets the real step run; a queued code is taken off and
                         // fails just this one attempt.
                         if (faults_.empty()) return platform::kErrorSuccess;
                         const uint32_t code = faults_.front();
                         faults_.erase(faults_.begin());
                         return code;
                       }));
  }

  // The order of these members matters: sleeper_ is built from clock_, and store_ from the three
  // above it, so each must be declared after what it uses.
  platform::TempRoot root_;
  platform::FakeClock clock_;
  platform::FakeSleeper sleeper_{clock_};
  SecureStore store_{root_.paths(), clock_, sleeper_};
  std::vector<uint32_t> faults_;
  std::vector<std::string> folder_at_fault_;
};

TEST_F(SecureStoreTest, CallerEntriesGoToTheCallersFolderAsTheCaller) {
  CallerTokenScope caller(CallerToken::FromUid(kTestUid));
  // Starts with stale contents, so the checks below prove that a successful write resets the stage
  // and the error. The attempt count is 1 rather than 0 because a first try that succeeds is
  // counted too.
  SecureStoreFailure failure{"stale", 9, 9};
  ASSERT_TRUE(store_.Write("wireguard_private_key", Bytes("secret"), &failure));
  EXPECT_EQ(failure.stage, "");
  EXPECT_EQ(failure.win32_error, 0u);
  EXPECT_EQ(failure.attempts, 1u);

  const std::filesystem::path entry = Folder(kTestUid) / "wireguard_private_key.bin";
  EXPECT_EQ(store_.SecureStoreEntryPath("wireguard_private_key"), entry);
  // Ownership is checked from the entry up through the folders above it: a step done under the
  // process's own identity would show up as a different owner.
  for (const auto& path : {entry, Folder(kTestUid), Folder(kTestUid).parent_path()}) {
    const auto held = platform::HeldFile::Open(
        path, path == entry ? platform::HeldKind::kRegularFile : platform::HeldKind::kDirectory);
    ASSERT_TRUE(held.IsOpen()) << path;
    EXPECT_EQ(held.ReadSecurity()->owner_uid, kTestUid) << path;
  }
  // Only the entry is left (and the user's key): no temporary file.
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(Folder(kTestUid))) {
    names.push_back(item.path().filename().string());
  }
  // Two names are expected: the entry and the user's key. A leftover temporary file would make it
  // three.
  EXPECT_EQ(names.size(), 2u);

  SecretBytes value;
  EXPECT_EQ(store_.Read("wireguard_private_key", &value), SecureStoreReadStatus::kSuccess);
  EXPECT_EQ(Text(value), "secret");
  ASSERT_TRUE(store_.Delete("wireguard_private_key", &failure));
  EXPECT_EQ(store_.Read("wireguard_private_key", &value), SecureStoreReadStatus::kAbsent);
  // The buffer still held "secret" from the earlier read, so this shows that a read of an absent
  // entry empties it.
  EXPECT_TRUE(value.empty());
}

TEST_F(SecureStoreTest, FailedImpersonationTouchesNothing) {
  // An unprivileged process cannot take another user's identity.
  auto child = platform::TestChild::Start(
      [this] {
        // This runs in a child process started as kTestUid that asks for kOtherUid. Each failed
        // check has its own exit code, 1 to 4, so the parent's single comparison with 0 still
        // tells which one broke.
        CallerTokenScope caller(CallerToken::FromUid(kOtherUid));
        SecureStoreFailure failure;
        if (store_.Write("entry", Bytes("v"), &failure)) return 1u;
        if (failure.stage != kStageImpersonation || failure.attempts != 1 ||
            failure.win32_error == 0) {
          return 2u;
        }
        if (store_.Delete("entry", &failure) || failure.stage != kStageImpersonation) return 3u;
        SecretBytes value;
        if (store_.Read("entry", &value) != SecureStoreReadStatus::kAccessDenied) return 4u;
        return 0u;
      },
      kTestUid);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->Join(), 0u);
  // Both homes must stay empty: files in the second one would mean that the store had fallen back
  // to the process's own user after the impersonation failed.
  EXPECT_TRUE(std::filesystem::is_empty(root_.paths().UserHome(kOtherUid)));
  EXPECT_TRUE(std::filesystem::is_empty(root_.paths().UserHome(kTestUid)));
}

TEST_F(SecureStoreTest, ReadStatusesAndSizeLimits) {
  CallerTokenScope caller(CallerToken::FromUid(kTestUid));
  SecretBytes value{'o', 'l', 'd'};
  EXPECT_EQ(store_.Read("never_written", &value), SecureStoreReadStatus::kAbsent);  // no folder
  EXPECT_TRUE(value.empty());
  // A null output pointer is reported as a status, not dereferenced.
  EXPECT_EQ(store_.Read("never_written", nullptr), SecureStoreReadStatus::kOtherFailure);

  SecureStoreFailure failure;
  // Exactly at the limit of 524288 bytes. The sealed form is larger than the value but must still
  // fit the 1048576 bytes allowed for a stored file, or the entry could be written and never read
  // back.
  const std::vector<uint8_t> largest(kMaxValueSize, 0x5a);
  ASSERT_TRUE(store_.Write("largest", largest, &failure));
  ASSERT_EQ(store_.Read("largest", &value), SecureStoreReadStatus::kSuccess);
  EXPECT_EQ(value.size(), kMaxValueSize);
  EXPECT_EQ(store_.Read("never_written", &value), SecureStoreReadStatus::kAbsent);  // no file

  {
    // The inner scope replaces the caller until the block ends; after that the store works for
    // kTestUid again.
    CallerTokenScope other(CallerToken::FromUid(kOtherUid));
    ASSERT_TRUE(store_.Write("foreign", Bytes("other user's value")));
  }
  {
    // The other user's blob, placed in this user's folder by this user.
    std::ifstream in(Folder(kOtherUid) / "foreign.bin", std::ios::binary);
    const std::string blob(std::istreambuf_iterator<char>(in), {});
    // Writing the copy as kTestUid leaves the user it was sealed for as the difference that the
    // read has to notice.
    platform::ImpersonationScope as_user(CallerToken::FromUid(kTestUid));
    std::ofstream(Folder(kTestUid) / "foreign.bin", std::ios::binary) << blob;
  }
  ASSERT_TRUE(store_.Write("tampered", Bytes("value")));
  {
    // Byte 30 lies in the random nonce: flipping its bits changes it whatever it was.
    std::fstream file(Folder(kTestUid) / "tampered.bin",
                      std::ios::binary | std::ios::in | std::ios::out);
    file.seekg(30);
    const int byte = file.get();
    // Guards against a file of 30 bytes or fewer, where there would be nothing to flip.
    ASSERT_NE(byte, std::char_traits<char>::eof());
    // The position is set again because the read moved it to 31, and a file stream needs a seek
    // between reading and writing.
    file.seekp(30);
    file.put(static_cast<char>(byte ^ 0xff));
  }
  // The unnamed stream is destroyed at the end of the statement, which leaves a closed file of
  // zero bytes.
  std::ofstream(Folder(kTestUid) / "empty.bin");
  std::ofstream(Folder(kTestUid) / "huge.bin");
  // One byte over the limit, 1048577 in all, so the size alone must cause the refusal.
  std::filesystem::resize_file(Folder(kTestUid) / "huge.bin", kMaxStoredFileSize + 1);

  const struct {
    const char* name;
    SecureStoreReadStatus status;
  } kCases[] = {
      {"empty", SecureStoreReadStatus::kBadSize},
      {"huge", SecureStoreReadStatus::kBadSize},
      {"tampered", SecureStoreReadStatus::kUnprotectFailed},
      {"foreign", SecureStoreReadStatus::kUnprotectFailed},
      {"", SecureStoreReadStatus::kOtherFailure},
      {"Upper", SecureStoreReadStatus::kOtherFailure},
      {"dot.ted", SecureStoreReadStatus::kOtherFailure},
  };
  // Sizes of zero and above the limit share one status, contents that cannot be unsealed share
  // another, and names that break the rule give kOtherFailure, not kAbsent.
  for (const auto& c : kCases) {
    // Refilled for every case, so an empty buffer afterwards proves that this very read wiped it.
    value.assign({'o', 'l', 'd'});
    EXPECT_EQ(store_.Read(c.name, &value), c.status) << c.name;
    EXPECT_TRUE(value.empty()) << c.name;
  }

  // One byte above the limit is refused at the protect stage, before an entry file exists.
  const std::vector<uint8_t> too_large(kMaxValueSize + 1, 0x5a);
  EXPECT_FALSE(store_.Write("too_large", too_large, &failure));
  EXPECT_EQ(failure.stage, kStageProtect);
  EXPECT_EQ(failure.win32_error, platform::kErrorFileTooLarge);
  EXPECT_EQ(failure.attempts, 1u);
  EXPECT_FALSE(std::filesystem::exists(Folder(kTestUid) / "too_large.bin"));
}

TEST_F(SecureStoreTest, EntryNamesFollowTheRule) {
  // The two long names sit on either side of the limit, 80 characters accepted and 81 refused.
  // Refusing '.' and '/' keeps a name from reaching outside the store folder or adding an
  // extension of its own.
  const struct {
    std::string name;
    bool valid;
  } kCases[] = {
      {std::string(80, 'a'), true},  {"0_z", true},  {std::string(81, 'a'), false},
      {"", false},  {"Key", false},  {"a.b", false},  {"a-b", false}, {"a/b", false},
  };
  for (const auto& c : kCases) {
    SecureStoreFailure failure;
    EXPECT_EQ(store_.Write(c.name, Bytes("v"), &failure), c.valid) << c.name;
    if (!c.valid) {
      EXPECT_EQ(failure.stage, kStagePath) << c.name;
      EXPECT_EQ(failure.win32_error, platform::kErrorInvalidName) << c.name;
      EXPECT_TRUE(store_.SecureStoreEntryPath(c.name).empty()) << c.name;
    }
  }
}

TEST_F(SecureStoreTest, ReplaceRetriesOnlySharingLockAndAccessErrors) {
  using platform::kErrorAccessDenied;
  using platform::kErrorLockViolation;
  using platform::kErrorSharingViolation;
  // The wait starts at 10 and doubles, with one wait fewer than attempts: five faults give 10, 20,
  // 40, 80, 160 and success on the sixth try. A sixth fault ends the operation with that last
  // code, here 33 and not the earlier 32. A full disk is not retried, so it stops at attempt 2
  // after a single wait.
  const struct {
    std::vector<uint32_t> faults;
    bool ok;
    uint32_t error;
    uint32_t attempts;
    std::vector<uint64_t> sleeps;
  } kCases[] = {
      {{kErrorSharingViolation, kErrorSharingViolation}, true, 0, 3, {10, 20}},
      {{kErrorLockViolation, kErrorAccessDenied, 32, 33, 5}, true, 0, 6, {10, 20, 40, 80, 160}},
      {{32, 32, 32, 32, 32, 33}, false, 33, 6, {10, 20, 40, 80, 160}},
      {{32, platform::kErrorDiskFull}, false, platform::kErrorDiskFull, 2, {10}},
  };
  for (const auto& c : kCases) {
    SecureStore store = StoreWithFaults({});
    ASSERT_TRUE(store.Write("entry", Bytes("old")));
    // Set only now, so the faults hit the second write and the "old" value is really on disk.
    faults_ = c.faults;
    // The sleeper is shared by all cases and keeps every wait, so only those added after this
    // point belong to the case.
    const size_t sleeps_before = sleeper_.sleeps().size();
    SecureStoreFailure failure;
    EXPECT_EQ(store.Write("entry", Bytes("new"), &failure), c.ok);
    EXPECT_EQ(failure.stage, c.ok ? "" : kStageReplace);
    EXPECT_EQ(failure.win32_error, c.error);
    EXPECT_EQ(failure.attempts, c.attempts);
    EXPECT_EQ(std::vector<uint64_t>(sleeper_.sleeps().begin() + sleeps_before,
                                    sleeper_.sleeps().end()),
              c.sleeps);
    SecretBytes value;
    ASSERT_EQ(store.Read("entry", &value), SecureStoreReadStatus::kSuccess);
    // A replace that fails for good must leave the previous value readable, not a missing or
    // half-written entry.
    EXPECT_EQ(Text(value), c.ok ? "new" : "old");
    // The temporary file is named as documented while it waits, and never left behind.
    const std::regex temporary_name(R"(entry\.bin\.tmp\.[1-9][0-9]*\.[1-9][0-9]*\.[1-9][0-9]*\.(0|[1-9][0-9]*))");
    EXPECT_TRUE(std::any_of(folder_at_fault_.begin(), folder_at_fault_.end(),
                            [&](const std::string& n) { return std::regex_match(n, temporary_name); }));
    // No caller scope is set here, so the store uses the process's user, which the test takes to
    // be uid 0. The two files are the entry and that user's key.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Folder(0)),
                            std::filesystem::directory_iterator()),
              2);
  }
}

TEST_F(SecureStoreTest, DeleteRetriesAndTreatsAbsentAsDone) {
  // An entry that is already gone counts as deleted, whether it was absent from the start or is
  // reported missing on a retry, as in the fifth case with its 2 attempts. Five retryable faults
  // still succeed on attempt 6; a sixth makes the delete fail, and an invalid parameter fails at
  // once.
  const struct {
    bool present;
    std::vector<uint32_t> faults;
    bool ok;
    uint32_t error;
    uint32_t attempts;
  } kCases[] = {
      {false, {}, true, 0, 1},
      {true, {}, true, 0, 1},
      {true, {32, 33, 5, 5, 5}, true, 0, 6},
      {true, {5, 5, 5, 5, 5, 5}, false, 5, 6},
      {true, {32, platform::kErrorFileNotFound}, true, 0, 2},
      {true, {platform::kErrorInvalidParameter}, false, platform::kErrorInvalidParameter, 1},
  };
  for (const auto& c : kCases) {
    SecureStore store = StoreWithFaults({});
    if (c.present) {
      ASSERT_TRUE(store.Write("entry", Bytes("v")));
    }
    faults_ = c.faults;
    SecureStoreFailure failure;
    EXPECT_EQ(store.Delete("entry", &failure), c.ok);
    EXPECT_EQ(failure.stage, c.ok ? "" : kStageDelete);
    EXPECT_EQ(failure.win32_error, c.error);
    EXPECT_EQ(failure.attempts, c.attempts);
    // Clears what a failed or simulated delete left behind, so the next case starts without the
    // entry. The case's faults are used up by now.
    store.Delete("entry");
  }
}

}  // namespace
}  // namespace kivovpn::secure_store
