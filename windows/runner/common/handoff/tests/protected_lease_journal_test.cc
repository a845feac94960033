/*
 * Exercises the stored lease with real files, locks and child processes under a temporary root:
 * captured identities, the path from creation to removal, refusals, damaged records, a busy lock
 * and a writer killed while it writes. The fixture's journal runs on a fake clock, so waiting for
 * a lock costs no real time. Most steps need a Create first, since that call makes the runtime
 * root and gives Update a record to move on from. After a refusal the tests look at the stored
 * file again, because a false result alone does not show that nothing was written.
 */
#include "windows/runner/common/handoff/protected_lease_journal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <thread>
#include <vector>

#include "windows/runner/common/handoff/lease_journal.h"
#include "windows/runner/common/handoff/tests/lease_test_support.h"
#include "windows/runner/platform/core/fakes/clock_fake.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/file_lock.h"

namespace kivovpn_handoff {
namespace {

namespace fs = std::filesystem;
namespace platform = kivovpn::platform;
using testing::MakeProgramFiles;
using testing::RuntimeRoot;
using testing::SampleLease;

// The form in which Load returns a lease: `present` is set. The argument is a copy, so the
// caller's lease keeps its own flag.
PortableServiceLease Stored(PortableServiceLease lease) {
  lease.present = true;
  return lease;
}

// Goes around the journal, so that a record the journal refuses can still be compared byte by
// byte. A file that cannot be opened gives an empty vector.
std::vector<uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Overwrites the file directly, without the journal's checks. The stream is a temporary, so it is
// flushed and closed at the end of its statement, before the permissions are set.
void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  fs::permissions(path, fs::perms(0600));
}

class ProtectedLeaseJournalTest : public ::testing::Test {
 protected:
  // Prepares Program Files only; the runtime root is left for Create to make.
  void SetUp() override { MakeProgramFiles(root_); }
  fs::path LeaseFile() const { return RuntimeRoot(root_) / kLeaseFileName; }

  platform::TempRoot root_;
  platform::FakeClock clock_;
  platform::FakeSleeper sleeper_{clock_};
  // Must stay below the three members above: members are initialised in the order of declaration,
  // and this one is built from all of them.
  ProtectedLeaseJournal journal_{root_.paths(), clock_, sleeper_};
};

TEST(ProtectedLeaseJournal, CheckProcessTellsTheSameRunningProcess) {
  auto running = testing::StartIdleChild();
  auto ended = testing::StartIdleChild();
  ASSERT_TRUE(running && ended);
  // Both identities are taken while the children still run; `gone` is meant to name a process that
  // existed and then ended.
  const ProcessIdentity alive = testing::IdentityOf(running->Pid());
  const ProcessIdentity gone = testing::IdentityOf(ended->Pid());
  ASSERT_NE(alive.creation_time, 0u);
  ended->Kill();
  // Waits for the end of the process; a check straight after Kill could still find it running.
  ended->Join();

  struct Case {
    const char* name;
    ProcessIdentity identity;
    ProcessCheck answer;
    // "Ended" is an answer and not a failure, so it comes with the success code; only kError
    // carries another one.
    uint32_t code;
  };
  // Pid, session and creation time must all match. Pids are reused, so a live pid with a creation
  // time one higher counts as another process, and the recorded one as ended. A zero pid or time
  // names no process at all and gives kError instead of kEnded.
  const Case cases[] = {
      {"running", alive, ProcessCheck::kRunning, platform::kErrorSuccess},
      {"ended", gone, ProcessCheck::kEnded, platform::kErrorSuccess},
      {"other creation time",
       {alive.process_id, alive.session_id, alive.creation_time + 1},
       ProcessCheck::kEnded,
       platform::kErrorSuccess},
      {"other session",
       {alive.process_id, alive.session_id + 1, alive.creation_time},
       ProcessCheck::kEnded,
       platform::kErrorSuccess},
      {"pid 0",
       {0, alive.session_id, alive.creation_time},
       ProcessCheck::kError,
       platform::kErrorInvalidData},
      {"creation time 0",
       {alive.process_id, alive.session_id, 0},
       ProcessCheck::kError,
       platform::kErrorInvalidData},
  };
  platform::TempRoot root;
  platform::FakeClock clock;
  platform::FakeSleeper sleeper{clock};
  ProtectedLeaseJournal journal(root.paths(), clock, sleeper);
  // The same cases run through the free function and through the interface, so the two cannot
  // drift apart.
  LeaseJournalInterface& through_interface = journal;
  for (const Case& c : cases) {
    // A value that no case expects, so a call that forgets to set the code fails the comparison.
    uint32_t code = 12345;
    EXPECT_EQ(CheckLeaseProcess(c.identity, &code), c.answer) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
    code = 12345;
    EXPECT_EQ(through_interface.CheckProcess(c.identity, &code), c.answer) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
  }
}

TEST_F(ProtectedLeaseJournalTest, CapturesAHeldProcessAndAHeldFile) {
  auto child = testing::StartIdleChild();
  ASSERT_TRUE(child);
  uint32_t error = 0;
  const auto process = platform::ProcessRef::Open(child->Pid(), error);
  ASSERT_TRUE(process);
  ProcessIdentity identity;
  // Not zero, so the success code checked below must come from the call.
  uint32_t code = 1;
  ASSERT_TRUE(journal_.CaptureProcess(*process, identity, &code));
  EXPECT_EQ(code, platform::kErrorSuccess);
  EXPECT_EQ(identity, testing::IdentityOf(child->Pid()));
  EXPECT_EQ(journal_.CheckProcess(identity, &code), ProcessCheck::kRunning);

  const fs::path file = root_.path() / "service";
  const fs::path other = root_.path() / "other";
  // Both files get the same bytes, so only the identity can tell them apart.
  WriteBytes(file, {1, 2, 3});
  WriteBytes(other, {1, 2, 3});
  // Opens the path anew on each call, so equal results come from the file itself and not from a
  // shared handle.
  auto identity_of = [&](const fs::path& path) {
    kivovpn::integrity::FileIdentity captured;
    EXPECT_TRUE(journal_.CaptureFileIdentity(
        platform::HeldFile::Open(path, platform::HeldKind::kRegularFile), captured, &code));
    return captured;
  };
  // The file, not its name or content: the same after a rename, another for a copy.
  const kivovpn::integrity::FileIdentity captured = identity_of(file);
  fs::rename(file, root_.path() / "renamed");
  EXPECT_EQ(identity_of(root_.path() / "renamed"), captured);
  EXPECT_NE(identity_of(other), captured);
  kivovpn::integrity::FileIdentity unused;
  // A default HeldFile has no file behind it. The call must fail and report an error, but which
  // error is left open.
  EXPECT_FALSE(journal_.CaptureFileIdentity(platform::HeldFile(), unused, &code));
  EXPECT_NE(code, platform::kErrorSuccess);
}

TEST_F(ProtectedLeaseJournalTest, LoadWithoutARuntimeRootOrWithoutAnOutLease) {
  // `present` starts as true, so Load has to clear it. A missing runtime root counts as "no lease"
  // and is a success, not an error.
  PortableServiceLease lease = Stored(SampleLease());
  uint32_t code = 1;
  EXPECT_TRUE(journal_.Load(&lease, &code));
  EXPECT_EQ(code, platform::kErrorSuccess);
  EXPECT_FALSE(lease.present);
  EXPECT_FALSE(fs::exists(RuntimeRoot(root_)));  // only Create makes the root

  EXPECT_FALSE(journal_.Load(nullptr, &code));
  EXPECT_EQ(code, platform::kErrorInvalidParameter);

  // No Program Files at all either.
  platform::TempRoot bare;
  ProtectedLeaseJournal journal(bare.paths(), clock_, sleeper_);
  EXPECT_TRUE(journal.Load(&lease, &code));
  EXPECT_FALSE(lease.present);
}

TEST_F(ProtectedLeaseJournalTest, CreateLoadUpdateRemoveFollowTheLease) {
  uint32_t code = 1;
  const PortableServiceLease requested = SampleLease();
  ASSERT_TRUE(journal_.Create(requested, &code));
  // Refused although the id and the content are the same: Create never replaces a valid stored
  // lease.
  EXPECT_FALSE(journal_.Create(requested, &code));
  EXPECT_EQ(code, platform::kErrorAlreadyExists);

  PortableServiceLease loaded;
  ASSERT_TRUE(journal_.Load(&loaded, &code));
  EXPECT_EQ(loaded, Stored(requested));

  PortableServiceLease released = requested;
  released.state = LeaseState::kReleased;
  // The second argument is the state the stored record must have at that moment. Create stored
  // kRequested, so this update passes; the next one has to name kReleased.
  ASSERT_TRUE(journal_.Update(released, LeaseState::kRequested, &code));
  PortableServiceLease running = released;
  running.state = LeaseState::kBrokerRunning;
  // State 3 is not valid without a broker, so the state and the broker's identity go into the same
  // update. Session 1 is the launcher's in the sample, and the broker must share it.
  running.processes[kBroker] = {.process_id = 103, .session_id = 1, .creation_time = 6000};
  ASSERT_TRUE(journal_.Update(running, LeaseState::kReleased, &code));
  ASSERT_TRUE(journal_.Load(&loaded, &code));
  EXPECT_EQ(loaded, Stored(running));

  // Takes only the id, and removes the lease although its state is kBrokerRunning.
  ASSERT_TRUE(journal_.Remove(running.lease_id, &code));
  EXPECT_FALSE(fs::exists(LeaseFile()));
  // Were the lock file deleted, one process could hold a lock on the deleted file while another
  // locked a new one of the same name, and both would write.
  EXPECT_TRUE(fs::exists(RuntimeRoot(root_) / kLeaseLockFileName));  // never deleted
  ASSERT_TRUE(journal_.Load(&loaded, &code));
  EXPECT_FALSE(loaded.present);
  // Removing what is not there is done already.
  EXPECT_TRUE(journal_.Remove(running.lease_id, &code));
  EXPECT_EQ(code, platform::kErrorSuccess);
}

TEST_F(ProtectedLeaseJournalTest, RefusedUpdatesAndRemovalsLeaveTheStoredLease) {
  uint32_t code = 1;
  const PortableServiceLease requested = SampleLease();
  PortableServiceLease released = requested;
  released.state = LeaseState::kReleased;
  PortableServiceLease other_id = released;
  // Still 32 lower-case hex digits, so the record is valid and only the mismatch with the stored
  // id can cause the refusal.
  other_id.lease_id = "ffffffffffffffffffffffffffffffff";
  PortableServiceLease invalid = released;
  invalid.state = LeaseState::kBrokerRunning;  // state 3 without a broker

  // Without any lease an update has nothing to move on from.
  EXPECT_FALSE(journal_.Update(released, LeaseState::kRequested, &code));
  EXPECT_EQ(code, platform::kErrorInvalidState);

  ASSERT_TRUE(journal_.Create(requested, &code));
  const std::vector<uint8_t> before = ReadBytes(LeaseFile());
  struct Case {
    const char* name;
    PortableServiceLease lease;
    LeaseState expected;
    uint32_t code;
  };
  // Each case breaks one condition. The first two disagree with the stored lease in id or state
  // and give kErrorInvalidState; the third agrees with it in both, so only the new record itself
  // can be at fault, and the code is kErrorInvalidData.
  const Case cases[] = {
      {"another id", other_id, LeaseState::kRequested, platform::kErrorInvalidState},
      {"another expected state", released, LeaseState::kReleased, platform::kErrorInvalidState},
      {"an invalid record", invalid, LeaseState::kRequested, platform::kErrorInvalidData},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(journal_.Update(c.lease, c.expected, &code)) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(ReadBytes(LeaseFile()), before) << c.name;
  }
  EXPECT_FALSE(journal_.Remove(other_id.lease_id, &code));
  EXPECT_EQ(code, platform::kErrorInvalidState);
  EXPECT_EQ(ReadBytes(LeaseFile()), before);
  // rfind from position 0 can match only at the start of a name, so 0 would mean a temporary file
  // that a refused call left behind.
  for (const auto& entry : fs::directory_iterator(RuntimeRoot(root_))) {
    EXPECT_NE(entry.path().filename().string().rfind(kLeaseTemporaryPrefix, 0), 0u) << entry.path();
  }
}

// An invalid stored file blocks every operation with 13 and is left exactly as it was.
TEST_F(ProtectedLeaseJournalTest, AnInvalidStoredLeaseBlocksEveryOperation) {
  const std::vector<uint8_t> valid = EncodeLeaseRecord(SampleLease());
  // Works on a copy, so `valid` stays the base for each case. Nothing checks the range: the offset
  // plus the new bytes must lie within the image.
  auto patched = [&](size_t offset, std::vector<uint8_t> bytes) {
    std::vector<uint8_t> image = valid;
    std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
    return image;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> image;
  };
  // Offset 16 is the first digit of the id, 88 + 4 the session of the service process, and 8 the
  // state. One byte is enough for the two numbers, because the low byte comes first and the
  // sample's upper bytes are zero.
  const Case cases[] = {
      {"65671 bytes", std::vector<uint8_t>(valid.begin(), valid.end() - 1)},
      {"an upper-case id", patched(16, {'A'})},
      {"the service in session 1", patched(88 + 4, {1})},
      {"state 3 without a broker", patched(8, {3})},
  };
  for (const Case& c : cases) {
    // Each case needs its own root: the damaged file stays in place and would make the next case's
    // Create fail.
    platform::TempRoot root;
    MakeProgramFiles(root);
    ProtectedLeaseJournal journal(root.paths(), clock_, sleeper_);
    uint32_t code = 1;
    // Builds the runtime root and a valid record first; the damaged image then replaces that
    // record.
    ASSERT_TRUE(journal.Create(SampleLease(), &code)) << c.name;
    const fs::path file = RuntimeRoot(root) / kLeaseFileName;
    WriteBytes(file, c.image);

    PortableServiceLease loaded;
    EXPECT_FALSE(journal.Load(&loaded, &code)) << c.name;
    EXPECT_EQ(code, platform::kErrorInvalidData) << c.name;
    EXPECT_FALSE(loaded.present) << c.name;
    // The code is kErrorInvalidData and not kErrorAlreadyExists: a damaged record counts neither
    // as a lease nor as a free place.
    EXPECT_FALSE(journal.Create(SampleLease(), &code)) << c.name;
    EXPECT_EQ(code, platform::kErrorInvalidData) << c.name;
    PortableServiceLease released = SampleLease();
    released.state = LeaseState::kReleased;
    EXPECT_FALSE(journal.Update(released, LeaseState::kRequested, &code)) << c.name;
    EXPECT_EQ(code, platform::kErrorInvalidData) << c.name;
    // Not even the id the lease was created with removes a damaged record.
    EXPECT_FALSE(journal.Remove(SampleLease().lease_id, &code)) << c.name;
    EXPECT_EQ(code, platform::kErrorInvalidData) << c.name;
    EXPECT_EQ(ReadBytes(file), c.image) << c.name;
  }
}

TEST_F(ProtectedLeaseJournalTest, EveryOperationWaitsTwoSecondsForALockHeldElsewhere) {
  uint32_t code = 1;
  // Also makes the lock file, which has to exist before it can be opened below.
  ASSERT_TRUE(journal_.Create(SampleLease(), &code));
  // Another open of the lock file is another holder, as another process's would be.
  const platform::HeldFile held = platform::HeldFile::Open(RuntimeRoot(root_) / kLeaseLockFileName,
                                                           platform::HeldKind::kRegularFile);
  ASSERT_EQ(platform::TryLockFileExclusive(held.Handle()), platform::kErrorSuccess);
  PortableServiceLease released = SampleLease();
  released.state = LeaseState::kReleased;
  PortableServiceLease loaded;
  const std::function<bool()> operations[] = {
      [&] { return journal_.Load(&loaded, &code); },
      [&] { return journal_.Update(released, LeaseState::kRequested, &code); },
      [&] { return journal_.Remove(released.lease_id, &code); },
  };
  for (const auto& operation : operations) {
    // The fake clock advances by what the journal asks the sleeper to sleep, not by real time, so
    // the wait can be compared exactly.
    const uint64_t start = clock_.NowMs();
    EXPECT_FALSE(operation());
    EXPECT_EQ(code, platform::kErrorSharingViolation);
    EXPECT_EQ(clock_.NowMs() - start, kLeaseLockWaitMs);
  }
  EXPECT_TRUE(fs::exists(LeaseFile()));
}

// A writer killed at any moment of its writes leaves the record it replaced or the one it wrote,
// and the store stays usable: the lock goes with the process.
TEST_F(ProtectedLeaseJournalTest, AWriterKilledMidWayLeavesTheOldOrTheNewRecord) {
  // Far more writes than fit before the latest kill, which comes after the time of about 100.
  constexpr int kWrites = 1000;
  PortableServiceLease first = SampleLease();
  PortableServiceLease second = SampleLease();
  // Differs from `first` in the command line only. Both stay in kRequested, so the expected state
  // holds for each update, whichever record is stored.
  second.command_line = u"\"/opt/KivoVPN Other/kivovpn-service\" --kivovpn-vpn-service";
  uint32_t code = 1;
  ASSERT_TRUE(journal_.Create(first, &code));
  const platform::SystemPaths paths = root_.paths();
  // Runs in the child process, with copies of the paths and leases and a journal of its own on the
  // real clock.
  auto writer = [paths, first, second]() -> uint32_t {
    ProtectedLeaseJournal journal(paths, platform::SystemClock(), platform::SystemSleeper());
    for (int i = 0; i < kWrites; ++i) {
      uint32_t error = 0;
      // Even rounds write `second` and odd rounds `first`, so consecutive writes change the
      // record.
      if (!journal.Update(i % 2 == 0 ? second : first, LeaseState::kRequested, &error)) {
        return error;
      }
    }
    return 0;
  };

  // How long one write takes here, so that the kills fall among the writes and not after them.
  const auto start = std::chrono::steady_clock::now();
  constexpr int kTimedWrites = 20;
  for (int i = 0; i < kTimedWrites; ++i) {
    ASSERT_TRUE(journal_.Update(first, LeaseState::kRequested, &code)) << code;
  }
  const int64_t per_write = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count() /
                            kTimedWrites;

  std::mt19937 random(std::random_device{}());
  // With 200 microseconds per write the kill comes between 0 and 20000 microseconds, about a tenth
  // of the writer's work. The max keeps a range even when the average rounds down to 0.
  std::uniform_int_distribution<int64_t> moment(0, std::max<int64_t>(1, per_write * 100));
  int killed = 0;
  for (int round = 0; round < 8; ++round) {
    auto child = platform::TestChild::Start(writer);
    ASSERT_TRUE(child);
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    child->Kill();
    // Join gives no value for a killed child; a value means that the writer returned by itself,
    // done or with an error.
    if (!child->Join().has_value()) ++killed;
    PortableServiceLease loaded;
    ASSERT_TRUE(journal_.Load(&loaded, &code)) << "round " << round << " code " << code;
    EXPECT_TRUE(loaded == Stored(first) || loaded == Stored(second)) << "round " << round;
    // Needs the lock as Load does, so it would fail if the dead writer still held it. It also puts
    // `first` back for the next round.
    EXPECT_TRUE(journal_.Update(first, LeaseState::kRequested, &code)) << code;
  }
  // Without a single kill the rounds above would have shown nothing about interrupted writes.
  EXPECT_GT(killed, 0) << "no writer was killed before its last write";
}

}  // namespace
}  // namespace kivovpn_handoff
