/*
 * Exercises the lease store on real files in a private root, with a fake clock so that the lock
 * wait takes no real time. The tests go from opening the root, through writing and reading a
 * lease, to files and locks that must be refused, and end with the creation of a second lease. Out
 * codes start at a value other than the expected one where the code itself is checked first, so a
 * call that forgets to write it is noticed.
 */
#include "windows/runner/common/handoff/lease_journal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "windows/runner/common/handoff/tests/lease_test_support.h"
#include "windows/runner/platform/core/fakes/clock_fake.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn_handoff {
namespace {

namespace fs = std::filesystem;
namespace platform = kivovpn::platform;
using testing::MakeProgramFiles;
using testing::RuntimeRoot;
using testing::SampleLease;

// The members depend on each other in declaration order: the sleeper takes the clock, and the
// journal takes the root's paths, the clock and the sleeper. Moving journal_ up would hand it
// members that are not constructed yet.
class LeaseJournalTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeProgramFiles(root_); }

  // Starts the code at 1 so that the check for success proves it was written. Creating is harmless
  // when the root already exists.
  LeaseJournal& OpenedJournal() {
    uint32_t code = 1;
    EXPECT_TRUE(journal_.Open(/*create=*/true, &code));
    EXPECT_EQ(code, platform::kErrorSuccess);
    return journal_;
  }
  void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before its mode is set.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    // Sets the mode outright, because the one a new file gets depends on the umask.
    fs::permissions(path, fs::perms(0600));
  }

  platform::TempRoot root_;
  platform::FakeClock clock_;
  platform::FakeSleeper sleeper_{clock_};
  LeaseJournal journal_{root_.paths(), clock_, sleeper_};
};

// Goes through three opens in order: refused without a root, made with create, then found without
// create.
TEST_F(LeaseJournalTest, OpenWithoutRootFailsAndCreateMakesIt) {
  LeaseJournal journal(root_.paths(), clock_, sleeper_);
  uint32_t code = 0;
  EXPECT_FALSE(journal.Open(/*create=*/false, &code));
  EXPECT_EQ(code, platform::kErrorFileNotFound);
  ASSERT_TRUE(journal.Open(/*create=*/true, &code));
  EXPECT_EQ(fs::status(RuntimeRoot(root_)).permissions(), fs::perms(0755));
  EXPECT_TRUE(journal.Open(/*create=*/false, &code));
}

// The mode of the parent folder is the one thing changed, so the refusal must come from it, even
// with create set.
TEST_F(LeaseJournalTest, OpenRefusesAProgramFilesOthersMayWrite) {
  fs::permissions(root_.paths().ProgramFiles(), fs::perms(0777));
  LeaseJournal journal(root_.paths(), clock_, sleeper_);
  uint32_t code = 0;
  EXPECT_FALSE(journal.Open(/*create=*/true, &code));
  EXPECT_EQ(code, platform::kErrorAccessDenied);
}

TEST_F(LeaseJournalTest, WriteThenReadGivesTheSameLeaseAndLeavesNoTemporaryFile) {
  LeaseJournal& journal = OpenedJournal();
  LeaseLock lock;
  uint32_t code = 1;
  ASSERT_TRUE(journal.Lock(lock, &code));
  PortableServiceLease lease;
  // An absent lease file is no failure: the read succeeds and present stays false.
  ASSERT_TRUE(journal.Read(lease, &code));
  EXPECT_FALSE(lease.present);

  ASSERT_TRUE(LeaseJournal::Write(journal.root(), SampleLease(), &code));
  ASSERT_TRUE(journal.Read(lease, &code));
  PortableServiceLease expected = SampleLease();
  // SampleLease leaves the flag false and a successful read sets it, so the comparison needs it
  // raised here.
  expected.present = true;
  EXPECT_EQ(lease, expected);
  EXPECT_EQ(fs::file_size(journal.root() / kLeaseFileName), kLeaseRecordSize);
  for (const auto& entry : fs::directory_iterator(journal.root())) {
    // rfind with position 0 returns 0 exactly when the name starts with the prefix. The lease
    // file's own name does not start with it, so it passes.
    EXPECT_NE(entry.path().filename().string().rfind(".lease-", 0), 0u) << entry.path();
  }
}

TEST_F(LeaseJournalTest, WriteRefusesAnInvalidRecordAndKeepsTheOldLease) {
  LeaseJournal& journal = OpenedJournal();
  uint32_t code = 0;
  ASSERT_TRUE(LeaseJournal::Write(journal.root(), SampleLease(), &code));
  PortableServiceLease invalid = SampleLease();
  // Right in length but with upper-case digits, so the record rules refuse it.
  invalid.lease_id = "0123456789ABCDEF0123456789abcdef";
  EXPECT_FALSE(LeaseJournal::Write(journal.root(), invalid, &code));
  EXPECT_EQ(code, platform::kErrorInvalidData);
  PortableServiceLease read;
  // The earlier lease must still be readable, which shows that the refusal came before the file
  // was replaced.
  ASSERT_TRUE(journal.Read(read, &code));
  EXPECT_EQ(read.lease_id, SampleLease().lease_id);
}

// Files the reader must refuse with 13.
TEST_F(LeaseJournalTest, ReadRefusesWrongFiles) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    fs::perms mode;
    bool second_link;
  };
  // Each case spoils one thing about a valid image: one byte less than 65672, one byte more, the
  // mode, or the number of links.
  std::vector<uint8_t> valid = EncodeLeaseRecord(SampleLease());
  std::vector<uint8_t> short_image(valid.begin(), valid.end() - 1);
  std::vector<uint8_t> long_image = valid;
  long_image.push_back(0);
  const Case cases[] = {
      {"65671 bytes", short_image, fs::perms(0600), false},
      {"65673 bytes", long_image, fs::perms(0600), false},
      {"writable by others", valid, fs::perms(0666), false},
      {"second hard link", valid, fs::perms(0600), true},
  };
  for (const Case& c : cases) {
    // A new root for each case keeps the file and the extra link of one case out of the next.
    platform::TempRoot root;
    MakeProgramFiles(root);
    LeaseJournal journal(root.paths(), clock_, sleeper_);
    uint32_t code = 0;
    ASSERT_TRUE(journal.Open(/*create=*/true, &code));
    const fs::path file = journal.root() / kLeaseFileName;
    WriteBytes(file, c.bytes);
    // Replaces the 0600 that WriteBytes has just set.
    fs::permissions(file, c.mode);
    if (c.second_link) fs::create_hard_link(file, journal.root() / "other");
    PortableServiceLease lease;
    EXPECT_FALSE(journal.Read(lease, &code)) << c.name;
    EXPECT_EQ(code, platform::kErrorInvalidData) << c.name;
    EXPECT_FALSE(lease.present) << c.name;
  }
}

// The first round makes an empty lock file writable by others, the second gives it another hard
// link. Both must be refused as access denied, with the lock left closed.
TEST_F(LeaseJournalTest, LockRefusesAnUntrustedLockFile) {
  for (const bool second_link : {false, true}) {
    platform::TempRoot root;
    MakeProgramFiles(root);
    LeaseJournal journal(root.paths(), clock_, sleeper_);
    uint32_t code = 0;
    ASSERT_TRUE(journal.Open(/*create=*/true, &code));
    const fs::path file = journal.root() / kLeaseLockFileName;
    WriteBytes(file, {});
    if (second_link) {
      fs::create_hard_link(file, journal.root() / "other");
    } else {
      fs::permissions(file, fs::perms(0666));
    }
    LeaseLock lock;
    EXPECT_FALSE(journal.Lock(lock, &code)) << second_link;
    EXPECT_EQ(code, platform::kErrorAccessDenied) << second_link;
    EXPECT_FALSE(lock.IsOpen());
  }
}

// The fake clock must advance by exactly the wait limit, and the number of sleeps must equal the
// limit divided by the retry interval. A changed retry loop that sleeps once more or once less
// fails here.
TEST_F(LeaseJournalTest, LockHeldElsewhereGivesSharingViolationAfterTwoSeconds) {
  LeaseJournal& journal = OpenedJournal();
  LeaseLock held;
  uint32_t code = 1;
  ASSERT_TRUE(journal.Lock(held, &code));
  // A second open of the lock file is another holder, as another process's would be.
  LeaseLock second;
  const uint64_t start = clock_.NowMs();
  EXPECT_FALSE(journal.Lock(second, &code));
  EXPECT_EQ(code, platform::kErrorSharingViolation);
  EXPECT_EQ(clock_.NowMs() - start, kLeaseLockWaitMs);
  EXPECT_EQ(sleeper_.sleeps().size(), kLeaseLockWaitMs / kLeaseLockRetryMs);
  // Shows that the refusal came from the first holder: the same second lock succeeds once that one
  // is closed.
  held.Close();
  EXPECT_TRUE(journal.Lock(second, &code));
}

// The second lease is valid and differs in its id, so the refusal is due to the stored one.
// Reading back the first id proves that it was not overwritten.
TEST_F(LeaseJournalTest, CreatingALeaseWhenOneExistsFails) {
  uint32_t code = 1;
  ASSERT_TRUE(CreatePortableServiceLease(root_.paths(), clock_, sleeper_, SampleLease(), &code));
  PortableServiceLease other = SampleLease();
  other.lease_id = "ffffffffffffffffffffffffffffffff";
  EXPECT_FALSE(CreatePortableServiceLease(root_.paths(), clock_, sleeper_, other, &code));
  EXPECT_EQ(code, platform::kErrorAlreadyExists);
  LeaseJournal& journal = OpenedJournal();
  PortableServiceLease read;
  ASSERT_TRUE(journal.Read(read, &code));
  EXPECT_EQ(read.lease_id, SampleLease().lease_id);
}

}  // namespace
}  // namespace kivovpn_handoff
