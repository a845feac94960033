/*
 * Runs the diagnostics store on real files under a temporary root and checks both the code each
 * call returns and what is left on disk afterwards. A state goes in through Write, which also
 * takes a callback that can still cancel it, lies sealed in pending.bin and comes back through
 * Read; an empty string stands for success. The tests then change bytes, owners, modes or names
 * behind the store's back and repeat the calls. The last test covers the per-user lock on a fake
 * clock, apart from the store itself.
 */
#include "windows/runner/client/diagnostics/file_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "windows/runner/client/diagnostics/store_codes.h"
#include "windows/runner/client/diagnostics/store_mutex.h"
#include "windows/runner/client/diagnostics/store_state_codec.h"
#include "windows/runner/client/diagnostics/tests/golden_store_state.h"
#include "windows/runner/common/testing/hex.h"
#include "windows/runner/platform/core/fakes/clock_fake.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/held_file.h"
#include "windows/runner/platform/files/posix_acl_linux.h"
#include "windows/runner/platform/ipc/session_objects.h"
#include "windows/runner/platform/security/data_protector.h"

namespace kivovpn::client::diagnostics {
namespace {

namespace fs = std::filesystem;
using kivovpn::testing::FromHex;
using kivovpn::testing::ToHex;
using platform::CallerToken;
using platform::HeldFile;
using platform::HeldKind;

constexpr uint32_t kTestUid = 4251;
constexpr uint32_t kOtherUid = 4252;
// Written out here rather than taken from the store, so that a changed constant shows.
constexpr std::string_view kEntropy = "KivoVPN.DiagnosticsStore.v01";

// The span points into the caller's text and copies nothing, so the text must outlive it. The
// callers pass literals, constants or a view that lasts for the whole call.
std::span<const uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A file that cannot be opened gives an empty vector rather than an error. Two failed reads would
// therefore compare equal, so a before-and-after check must also know that the first read found
// something.
std::vector<uint8_t> ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates an existing file in place, so its owner and mode stay as they were. A new file gets
// the test process's owner and default mode instead, and needs SetOwner before the store will
// accept it.
void WriteAll(const fs::path& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Gives an existing object this owner and mode, without an ACL.
void SetOwner(const fs::path& path, uint32_t uid, uint32_t mode) {
  const HeldFile held =
      HeldFile::Open(path, fs::is_directory(path) ? HeldKind::kDirectory : HeldKind::kRegularFile);
  // A fatal assertion in a helper returns from the helper only; the calling test is marked as
  // failed but runs on.
  ASSERT_TRUE(held.IsOpen()) << path;
  ASSERT_EQ(platform::SetProtectedSecurity(held.Handle(), uid, uid, mode), 0u) << path;
}

PendingReport Report(int index, size_t body_size) {
  PendingReport report;
  // The index is added to 10 to give two digits, so index 0 ends the id in 10 and index 9 in 19.
  // Ids stay distinct and 36 characters long for indexes 0 to 89.
  report.report_id = "0123abcd-0000-4000-8000-0000000000" + std::to_string(10 + index);
  report.body.assign(body_size, 'a');
  report.created_at = 1'700'000'000'000;
  report.expires_at = 1'700'000'060'000;
  return report;
}

class FileStoreTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so the store is constructed before the user's home exists
  // and must not need it until its first call.
  void SetUp() override { ASSERT_TRUE(root_.MakeUserHome(kTestUid)); }

  fs::path Folder() const { return StoreFolderPath(root_.paths(), kTestUid); }
  fs::path Pending() const { return Folder() / "pending.bin"; }

  // Seals bytes directly, without the store's encoder or its entropy. A test can so produce a file
  // that decrypts but holds a state the store must refuse, or one that does not decrypt at all.
  std::vector<uint8_t> Seal(std::span<const uint8_t> plaintext, std::string_view entropy) const {
    std::vector<uint8_t> blob;
    EXPECT_EQ(platform::DataProtector(root_.paths())
                  .Protect(CallerToken::FromUid(kTestUid), plaintext, u"KivoVPN diagnostics",
                           AsBytes(entropy), blob),
              0u);
    return blob;
  }

  std::vector<std::string> FolderEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Folder())) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Must stay declared before the store, whose initializer takes its paths from this root.
  platform::TempRoot root_;
  FileStore store_{root_.paths(), CallerToken::FromUid(kTestUid)};
};

TEST_F(FileStoreTest, GoldenStateSealedInTheUsersOwnFolder) {
  // Starts from a filled state on purpose: the empty account id below then shows that Read reset
  // it, not that it was empty all along.
  PendingStoreState state = GoldenState();
  EXPECT_EQ(store_.Read(state), "");
  EXPECT_TRUE(state.account_id.empty()) << "a missing store reads as a fresh state";
  // Deleting a store that was never written counts as success.
  EXPECT_EQ(store_.Delete(), "");

  ASSERT_EQ(store_.Write(GoldenState(), [] { return true; }), "");
  for (const fs::path& path : {Folder(), Folder().parent_path(), Pending()}) {
    const HeldFile held =
        HeldFile::Open(path, path == Pending() ? HeldKind::kRegularFile : HeldKind::kDirectory);
    const auto security = held.ReadSecurity();
    ASSERT_TRUE(security.has_value()) << path;
    EXPECT_EQ(security->owner_uid, kTestUid) << path;
    // The mask 0077 picks the group and other bits: 0700 gives 0, while 0640 would give 040 and
    // fail.
    EXPECT_EQ(security->mode & 0077, 0u) << path;
  }
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"pending.bin"});

  platform::SecretBytes plaintext;
  // Opens the file with the protector alone, so the check covers the bytes on disk and not just
  // that the store's Read undoes its own Write.
  ASSERT_EQ(platform::DataProtector(root_.paths())
                .Unprotect(CallerToken::FromUid(kTestUid), ReadAll(Pending()), AsBytes(kEntropy),
                           plaintext),
            0u);
  EXPECT_EQ(ToHex(plaintext), ToHex(FromHex(kGoldenPlaintextHex)));
  // The entropy is authenticated: any other value does not open the file.
  platform::SecretBytes ignored;
  EXPECT_NE(platform::DataProtector(root_.paths())
                .Unprotect(CallerToken::FromUid(kTestUid), ReadAll(Pending()),
                           AsBytes("KivoVPN.DiagnosticsStore.v02"), ignored),
            0u);

  PendingStoreState read;
  ASSERT_EQ(store_.Read(read), "");
  platform::SecretBytes encoded;
  // The state that was read is encoded again and compared as bytes, which covers each encoded
  // field without comparing them one by one.
  ASSERT_TRUE(EncodeStoreState(read, encoded));
  EXPECT_EQ(ToHex(encoded), ToHex(FromHex(kGoldenPlaintextHex)));

  // Another user's store over the same file does not open it.
  ASSERT_TRUE(root_.MakeUserHome(kOtherUid));
  fs::create_directories(StoreFolderPath(root_.paths(), kOtherUid));
  // Owner and mode are made right for the second user, here and on the copied file. Otherwise the
  // read would end in kStorageAccessDenied and decryption would never be put to the test.
  SetOwner(StoreFolderPath(root_.paths(), kOtherUid), kOtherUid, 0700);
  fs::copy_file(Pending(), StoreFolderPath(root_.paths(), kOtherUid) / "pending.bin");
  SetOwner(StoreFolderPath(root_.paths(), kOtherUid) / "pending.bin", kOtherUid, 0600);
  const FileStore other(root_.paths(), CallerToken::FromUid(kOtherUid));
  EXPECT_EQ(other.Read(read), kStorageDecryptionFailed);
}

TEST_F(FileStoreTest, DamagedFilesReadAsCorruptAndPurgeDeletesThem) {
  ASSERT_EQ(store_.Write(GoldenState(), [] { return true; }), "");
  std::vector<uint8_t> notice_two = FromHex(kGoldenPlaintextHex);
  // The offset skips the 8-byte magic, the 8-byte account length, the 6 bytes of "acct-1" and the
  // 8-byte consent field. Index 30 is thus the low byte of the little-endian notice version, which
  // goes from 1 to 2.
  notice_two[8 + 8 + 6 + 8] = 2;
  struct Case {
    const char* what;
    std::vector<uint8_t> content;
    std::string_view code;
  };
  // The code tells the stages apart: a file of an impossible size, or one that decrypts to a state
  // the decoder refuses, is corrupt, while one that does not open with the store's entropy is a
  // decryption failure.
  const Case cases[] = {
      {"empty", {}, kStorageCorrupt},
      {"one byte over the blob limit", std::vector<uint8_t>(kMaxStoreBlobBytes + 1, 1),
       kStorageCorrupt},
      {"sealed, but notice 2", Seal(notice_two, kEntropy), kStorageCorrupt},
      {"sealed with other entropy", Seal(FromHex(kGoldenPlaintextHex), "another entropy"),
       kStorageDecryptionFailed},
  };
  for (const Case& c : cases) {
    WriteAll(Pending(), c.content);
    PendingStoreState state;
    EXPECT_EQ(store_.Read(state), c.code) << c.what;
    EXPECT_TRUE(fs::exists(Pending())) << c.what << ": a read leaves the file";
    // The time is before the golden report's expiry, so the file goes because it is damaged and
    // not because its report ran out. The purge still returns the damage code although the
    // deletion worked.
    EXPECT_EQ(store_.PurgeExpired(1'700'000'000'000), c.code) << c.what;
    EXPECT_FALSE(fs::exists(Pending())) << c.what << ": the purge deletes it";
    // Puts back a file with the owner and mode the store expects, since the purge removed the last
    // one. The next case then differs in content only.
    ASSERT_EQ(store_.Write(GoldenState(), [] { return true; }), "");
  }
}

TEST_F(FileStoreTest, TenBodiesOfTwoMebibytesDoNotFit) {
  PendingStoreState state;
  state.account_id = "acct-1";
  for (int i = 0; i < 10; ++i) state.reports.push_back(Report(i, kMaxReportBodyBytes));
  // Ten full bodies plus the fields around them exceed the limit, and the refusal comes before a
  // pending.bin appears.
  EXPECT_EQ(store_.Write(state, [] { return true; }), kDiagnosticQueueFull);
  EXPECT_FALSE(fs::exists(Pending()));
  // Taking 4096 bytes off one body leaves enough room for ids, lengths and times, so the same ten
  // reports now fit.
  state.reports.back().body.resize(kMaxReportBodyBytes - 4096);
  EXPECT_EQ(store_.Write(state, [] { return true; }), "");
}

TEST_F(FileStoreTest, AWriteThatTurnsStaleAfterTheFlushKeepsTheOldFile) {
  ASSERT_EQ(store_.Write(GoldenState(), [] { return true; }), "");
  const std::vector<uint8_t> before = ReadAll(Pending());
  PendingStoreState changed = GoldenState();
  changed.automatic_consent = false;
  int asked = 0;
  // The callback answers true on its first call and false on its second. The write must therefore
  // ask again after it has begun, and on the second answer drop its new data, temporary file
  // included.
  EXPECT_EQ(store_.Write(changed, [&] { return ++asked == 1; }), kOperationCancelled);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(ReadAll(Pending()), before);
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"pending.bin"});
  // A refusal at the first question cancels as well and leaves the old bytes in place.
  EXPECT_EQ(store_.Write(changed, [] { return false; }), kOperationCancelled);
  EXPECT_EQ(ReadAll(Pending()), before);
}

TEST_F(FileStoreTest, LeftoverTemporaryFilesOfTheExactPatternGo) {
  ASSERT_EQ(store_.Write(GoldenState(), [] { return true; }), "");
  const std::string hex(32, 'a');
  const std::vector<std::string> leftovers = {"pending-" + hex + ".tmp",
                                              "pending-0123456789abcdef0123456789abcdef.tmp"};
  // Near misses of the pattern: upper-case digits, 31 digits instead of 32, and a letter that is
  // not hexadecimal. The sweep must not touch names the store would not have made.
  const std::vector<std::string> kept = {"pending-" + std::string(32, 'A') + ".tmp",
                                         "pending-" + std::string(31, 'a') + ".tmp",
                                         "pending-" + std::string(32, 'g') + ".tmp"};
  for (const auto& names : {leftovers, kept}) {
    for (const std::string& name : names) {
      WriteAll(Folder() / name, AsBytes("x"));
      // Gives the file the user's owner and mode, so that the name alone decides whether it goes.
      SetOwner(Folder() / name, kTestUid, 0600);
    }
  }
  const std::string folder_name = "pending-" + std::string(32, 'b') + ".tmp";
  // The name fits the pattern, but this is a folder and has to stay.
  fs::create_directory(Folder() / folder_name);
  PendingStoreState state;
  // A plain Read is enough to trigger the sweep.
  ASSERT_EQ(store_.Read(state), "");
  std::vector<std::string> expected = kept;
  expected.push_back(folder_name);
  expected.push_back("pending.bin");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(FolderEntries(), expected);
}

TEST_F(FileStoreTest, FoldersAndFilesNotTheUsersAloneAreRefusedAndLeftAlone) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& folder)> spoil;
    fs::path left_alone;  // relative to the folder: the file whose bytes must not change
  };
  // Each case breaks one condition of an otherwise valid store: the right owner, no access for
  // others by mode or ACL, no symbolic link at folder or file, and a single name for the file.
  const Case cases[] = {
      {"file of another owner",
       [](const fs::path& f) { SetOwner(f / "pending.bin", kOtherUid, 0600); }, "pending.bin"},
      {"folder of another owner", [](const fs::path& f) { SetOwner(f, kOtherUid, 0700); },
       "pending.bin"},
      {"group bits on the file",
       [](const fs::path& f) { SetOwner(f / "pending.bin", kTestUid, 0640); }, "pending.bin"},
      {"other bits on the folder", [](const fs::path& f) { SetOwner(f, kTestUid, 0701); },
       "pending.bin"},
      {"an ACL entry for another user",
       [](const fs::path& f) {
         const HeldFile held = HeldFile::Open(f / "pending.bin", HeldKind::kRegularFile);
         using platform::PosixAclEntry;
         using platform::PosixAclTag;
         // The permissions are octal digits: 6 is read and write, 4 is read. A named user entry
         // requires a mask entry, and the mask of 4 lets the other user's read permission take
         // effect.
         const PosixAclEntry acl[] = {{PosixAclTag::kUserObj, 6, platform::kAclUndefinedId},
                                      {PosixAclTag::kUser, 4, kOtherUid},
                                      {PosixAclTag::kGroupObj, 0, platform::kAclUndefinedId},
                                      {PosixAclTag::kMask, 4, platform::kAclUndefinedId},
                                      {PosixAclTag::kOther, 0, platform::kAclUndefinedId}};
         ASSERT_EQ(platform::WritePosixAcl(held.Handle(), platform::PosixAclKind::kAccess, acl),
                   0u);
       },
       "pending.bin"},
      {"a symlinked folder",
       [](const fs::path& f) {
         // The real folder moves aside and a link takes its name, so the path still leads to the
         // same valid file and only the link can cause the refusal.
         fs::rename(f, f.parent_path() / "Elsewhere");
         fs::create_directory_symlink(f.parent_path() / "Elsewhere", f);
       },
       "pending.bin"},
      {"a symlinked file",
       [](const fs::path& f) {
         fs::rename(f / "pending.bin", f / "real.bin");
         fs::create_symlink(f / "real.bin", f / "pending.bin");
       },
       "real.bin"},
      {"a hard link",
       [](const fs::path& f) { fs::create_hard_link(f / "pending.bin", f / "second.bin"); },
       "pending.bin"},
  };
  // Each case gets a root of its own, because the store refuses to repair or delete what was
  // spoiled.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::TempRoot root;
    ASSERT_TRUE(root.MakeUserHome(kTestUid));
    const FileStore store(root.paths(), CallerToken::FromUid(kTestUid));
    const fs::path folder = StoreFolderPath(root.paths(), kTestUid);
    ASSERT_EQ(store.Write(GoldenState(), [] { return true; }), "");
    c.spoil(folder);
    const std::vector<uint8_t> before = ReadAll(folder / c.left_alone);
    // Guards the final comparison: without it, a file that could not be read would pass as
    // unchanged.
    ASSERT_FALSE(before.empty());
    PendingStoreState state;
    EXPECT_EQ(store.Read(state), kStorageAccessDenied);
    EXPECT_EQ(store.Write(GoldenState(), [] { return true; }), kStorageAccessDenied);
    EXPECT_EQ(store.Delete(), kStorageAccessDenied);
    // This time is long past the golden report's expiry, so the purge has a reason to act and must
    // still refuse.
    EXPECT_EQ(store.PurgeExpired(1'800'000'000'000), kStorageAccessDenied);
    EXPECT_EQ(ReadAll(folder / c.left_alone), before);
  }
}

TEST(StoreMutexTest, WaitsFiveSecondsForAnotherHolder) {
  platform::TempRoot root;
  fs::create_directories(root.paths().SessionRun(0).parent_path());
  platform::FakeClock clock;
  // The sleeper is tied to the fake clock, so waiting moves that clock and the test itself does
  // not take five seconds.
  platform::FakeSleeper sleeper(clock);
  {
    StoreMutex first(root.paths(), kTestUid, clock, sleeper);
    ASSERT_TRUE(first.Acquire());
    StoreMutex second(root.paths(), kTestUid, clock, sleeper);
    const uint64_t start = clock.NowMs();
    // The lock is not recursive: a second object for the same user fails even in the same process
    // and thread.
    EXPECT_FALSE(second.Acquire());
    EXPECT_EQ(clock.NowMs() - start, kStoreMutexWaitMs);
    // Another user's store has a lock of its own.
    StoreMutex other_user(root.paths(), kOtherUid, clock, sleeper);
    EXPECT_TRUE(other_user.Acquire());
  }
  // A holder that is gone has left the lock free.
  StoreMutex after(root.paths(), kTestUid, clock, sleeper);
  // The first holder was released by its destructor at the end of the block. A free lock is taken
  // at once, so the clock must not move at all.
  const uint64_t start = clock.NowMs();
  EXPECT_TRUE(after.Acquire());
  EXPECT_EQ(clock.NowMs(), start);
}

}  // namespace
}  // namespace kivovpn::client::diagnostics
