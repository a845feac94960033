/*
 * Runs NativeDiagnostics against real files under a temporary root, with a fixed clock so that
 * whole log lines compare byte for byte. The log grows line by line and rotates when full, while
 * each status file holds just its latest record; refused input must leave both untouched. The
 * fixture's object writes for the process's own user when there is no caller, whereas objects
 * built with kCallerRequired need a CallerTokenScope around the call. The tests that act for a
 * second user need root.
 */
#include "windows/runner/common/native_diagnostics/native_diagnostics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/files/held_file.h"
#include "windows/runner/platform/files/security_descriptor.h"
#include "windows/runner/platform/security/caller_token.h"

namespace kivovpn::native_diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

// CallerFolderTest runs as uid 0, so this uid differs from the process's own there.
constexpr uint32_t kOtherUid = 4242;
// The moment of FixedUtcClock as the log writes it; change the two together, or Line() expects the
// wrong stamp.
constexpr char kStamp[] = "2024-03-05T07:08:09.012Z";

// Gives the same moment on each call, so lines written one after another differ only in content
// and position.
class FixedUtcClock final : public UtcClock {
 public:
  UtcTime Now() const override {
    return UtcTime{sys_days{2024y / March / 5}} + 7h + 8min + 9s + 12ms;
  }
};

// Binary mode keeps CR LF as stored. A file that cannot be opened reads as an empty string, so
// checks for absence use fs::exists instead.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces what the file held. The stream is a temporary, destroyed at the end of its statement,
// so the bytes are flushed and the file closed before the function returns.
void WriteAll(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Each test gets its own root and a diagnostics object that needs no caller token to write.
class NativeDiagnosticsTest : public ::testing::Test {
 protected:
  NativeDiagnosticsTest()
      : own_uid_(platform::CallerToken::OfProcess().uid()),
        diagnostics_(root_.paths(), clock_, CallerPolicy::kOwnUserWhenNoCaller) {}

  // Builds the path without creating anything, so a test can check that a refused record left no
  // folder behind.
  fs::path Folder(uint32_t uid) const { return root_.paths().LocalAppData(uid) / "KivoVPN"; }
  fs::path OwnFile(std::string_view name) const { return Folder(own_uid_) / name; }
  // The parentheses make the right side a std::string first; kStamp + " " would add two character
  // pointers and not compile.
  std::string Line(const std::string& rest) const { return kStamp + (" " + rest + "\r\n"); }

  // The order of these members matters: diagnostics_ is built from root_ and clock_, so they must
  // come before it, which also destroys them after it.
  platform::TempRoot root_;
  FixedUtcClock clock_;
  uint32_t own_uid_;
  NativeDiagnostics diagnostics_;
};

// Names must match exactly: the empty name, the rotated log's name, another letter case and a name
// with a path part are refused, with an empty path and a failed write.
TEST_F(NativeDiagnosticsTest, PathsOnlyForTheFourFiles) {
  for (const char* name : {"native_diagnostic.log", "native_last_error.txt",
                           "native_last_operation.txt", "native_stage.txt"}) {
    EXPECT_EQ(diagnostics_.NativeDiagnosticFilePath(name), OwnFile(name));
  }
  for (const char* name : {"", "native_diagnostic.log.previous", "NATIVE_STAGE.TXT",
                           "../native_stage.txt", "secret.bin"}) {
    EXPECT_TRUE(diagnostics_.NativeDiagnosticFilePath(name).empty()) << name;
    EXPECT_FALSE(diagnostics_.WriteNativeFile(name, "x", false)) << name;
  }
  // Neither asking for a path nor a refused write may create the folder.
  EXPECT_FALSE(fs::exists(Folder(own_uid_)));
}

// An empty code leaves out the whole " code=" part rather than writing it without a value.
TEST_F(NativeDiagnosticsTest, AppendsTheStandardLine) {
  diagnostics_.AppendNativeLogLine("broker", "request_decoded", "");
  diagnostics_.AppendNativeLogLine("runtime", "runtime_status_unavailable", "5");
  EXPECT_EQ(ReadAll(OwnFile("native_diagnostic.log")),
            "2024-03-05T07:08:09.012Z area=broker event=request_decoded\r\n"
            "2024-03-05T07:08:09.012Z area=runtime event=runtime_status_unavailable code=5\r\n");
}

// Each call breaks one field: 81 characters is one over the limit, the space and the slash are
// outside the accepted set, and CR LF would end the line early. The whole line is dropped, not
// shortened or escaped.
TEST_F(NativeDiagnosticsTest, InvalidFieldsWriteNoLine) {
  diagnostics_.AppendNativeLogLine("broker", std::string(81, 'e'), "");
  diagnostics_.AppendNativeLogLine("bro ker", "x", "");
  diagnostics_.AppendNativeLogLine("bro/ker", "x", "");
  diagnostics_.AppendNativeLogLine("broker", "x", "1\r\n");
  EXPECT_FALSE(fs::exists(OwnFile("native_diagnostic.log")));
}

// The codes here are narrower than log fields: digits, upper case and hyphens are refused although
// IsNativeLogField accepts them.
TEST_F(NativeDiagnosticsTest, LastErrorOnlyForStateChangingMethodsAndPlainCodes) {
  struct Case {
    const char* method;
    const char* code;
  };
  constexpr Case kIgnored[] = {
      {"wireguard.connect", "Tunnel_failed"},  // upper case
      {"wireguard.connect", "error_5"},        // digit
      {"wireguard.connect", ""},               // a success carries no code
      {"openvpn.disconnect", "tunnel_failed"},
      {"broker.shutdown", "tunnel_failed"},
      {"wireguard.connect", "a-b"},
  };
  for (const auto& c : kIgnored) diagnostics_.WriteLastError(c.method, c.code);
  // Made of plain lower-case letters, so its length alone refuses it.
  diagnostics_.WriteLastError("wireguard.connect", std::string(81, 'a'));
  EXPECT_FALSE(fs::exists(Folder(own_uid_)));

  // The status file keeps the full method name, while the log takes the part before the dot as its
  // area and writes "native_error" as the event.
  diagnostics_.WriteLastError("openvpn.suspendForMigration", "openvpn_busy");
  EXPECT_EQ(ReadAll(OwnFile("native_last_error.txt")), "openvpn.suspendForMigration=openvpn_busy");
  diagnostics_.WriteLastError("wireguard.connect", "tunnel_failed");
  EXPECT_EQ(ReadAll(OwnFile("native_last_error.txt")), "wireguard.connect=tunnel_failed");
  // The second error replaced the first in the status file, but the log keeps both.
  EXPECT_EQ(ReadAll(OwnFile("native_diagnostic.log")),
            Line("area=openvpn event=native_error code=openvpn_busy") +
                Line("area=wireguard event=native_error code=tunnel_failed"));
}

// The method is split at the dot for the log: "openvpn.importAndConnect" with "started" gives
// area=openvpn and event=importAndConnect_started.
TEST_F(NativeDiagnosticsTest, LastOperationReplacesTheFileAndLogsTheEvent) {
  diagnostics_.WriteLastOperation("openvpn.importAndConnect", "started");
  diagnostics_.WriteLastOperation("openvpn.importAndConnect", "failed");
  EXPECT_EQ(ReadAll(OwnFile("native_last_operation.txt")), "openvpn.importAndConnect=failed");
  diagnostics_.WriteLastOperation("wireguard.disconnect", "succeeded");
  EXPECT_EQ(ReadAll(OwnFile("native_last_operation.txt")), "wireguard.disconnect=succeeded");

  // An unknown state, a method that is not recorded and an empty state: each is ignored in both
  // files, so the earlier record stays.
  diagnostics_.WriteLastOperation("wireguard.disconnect", "finished");
  diagnostics_.WriteLastOperation("diagnostics.collectSnapshot", "started");
  diagnostics_.WriteLastOperation("wireguard.connect", "");
  EXPECT_EQ(ReadAll(OwnFile("native_last_operation.txt")), "wireguard.disconnect=succeeded");
  EXPECT_EQ(ReadAll(OwnFile("native_diagnostic.log")),
            Line("area=openvpn event=importAndConnect_started") +
                Line("area=openvpn event=importAndConnect_failed") +
                Line("area=wireguard event=disconnect_succeeded"));
}

// The match is exact, so "Broker_ready" fails on its capital letter alone.
TEST_F(NativeDiagnosticsTest, BrokerStagesOnlyFromTheList) {
  diagnostics_.WriteBrokerStage("broker_gone");
  diagnostics_.WriteBrokerStage("Broker_ready");
  EXPECT_FALSE(fs::exists(Folder(own_uid_)));

  std::string expected_log;
  for (const char* stage :
       {"broker_ready", "client_connected", "request_read", "client_authenticated",
        "request_decoded", "wireguard_dispatch", "wireguard_complete", "openvpn_dispatch",
        "openvpn_complete", "response_acknowledged", "shutdown_pending", "shutdown_unconfirmed",
        "shutdown_complete"}) {
    // The status file shows just this stage, while expected_log gathers one line for each stage so
    // far.
    diagnostics_.WriteBrokerStage(stage);
    EXPECT_EQ(ReadAll(OwnFile("native_stage.txt")), stage);
    expected_log += Line(std::string("area=broker event=") + stage);
  }
  EXPECT_EQ(ReadAll(OwnFile("native_diagnostic.log")), expected_log);
}

// After HoldBrokerStages, this thread's stages wait until it writes another kind of record or
// calls FlushBrokerStages. The log therefore shows the order of writing, which can differ from the
// order of the calls.
TEST_F(NativeDiagnosticsTest, HeldStagesAreWrittenTogetherInTheirOrder) {
  diagnostics_.WriteBrokerStage("client_connected");
  diagnostics_.HoldBrokerStages();
  diagnostics_.WriteBrokerStage("request_decoded");
  diagnostics_.WriteBrokerStage("wireguard_dispatch");
  // Two stages are waiting, so the file still shows the one written before the hold.
  EXPECT_EQ(ReadAll(OwnFile("native_stage.txt")), "client_connected");

  // Another record goes after the stages held before it; so does a stage of another thread.
  diagnostics_.WriteLastOperation("wireguard.disconnect", "started");
  // The operation record first wrote both waiting stages, and the later one is what remains in the
  // file. The hold itself goes on, so wireguard_complete below waits again.
  EXPECT_EQ(ReadAll(OwnFile("native_stage.txt")), "wireguard_dispatch");
  diagnostics_.WriteBrokerStage("wireguard_complete");
  // The hold belongs to the thread that asked for it: the other thread's stage is written at once
  // and lands in the log ahead of wireguard_complete, which is still waiting. The join makes that
  // order certain.
  std::thread([this] { diagnostics_.WriteBrokerStage("shutdown_pending"); }).join();
  EXPECT_EQ(ReadAll(OwnFile("native_stage.txt")), "shutdown_pending");
  diagnostics_.WriteBrokerStage("response_acknowledged");
  // Writes wireguard_complete and then response_acknowledged, so the status file ends with the
  // later of the two.
  diagnostics_.FlushBrokerStages();
  EXPECT_EQ(ReadAll(OwnFile("native_stage.txt")), "response_acknowledged");

  // Flushed, the thread holds no more.
  diagnostics_.WriteBrokerStage("broker_ready");
  EXPECT_EQ(ReadAll(OwnFile("native_stage.txt")), "broker_ready");
  EXPECT_EQ(ReadAll(OwnFile("native_diagnostic.log")),
            Line("area=broker event=client_connected") +
                Line("area=broker event=request_decoded") +
                Line("area=broker event=wireguard_dispatch") +
                Line("area=wireguard event=disconnect_started") +
                Line("area=broker event=shutdown_pending") +
                Line("area=broker event=wireguard_complete") +
                Line("area=broker event=response_acknowledged") +
                Line("area=broker event=broker_ready"));
}

// The folder disappears or is swapped between records, so nothing remembered about it from the
// previous record may decide where the next one goes.
TEST_F(NativeDiagnosticsTest, AFolderRemovedSinceTheLastRecordIsMadeAgain) {
  diagnostics_.WriteBrokerStage("broker_ready");
  fs::remove_all(Folder(own_uid_));
  diagnostics_.WriteBrokerStage("client_connected");
  EXPECT_EQ(ReadAll(OwnFile("native_stage.txt")), "client_connected");

  // Moved aside and replaced: the records go to the folder the path names now.
  fs::rename(Folder(own_uid_), Folder(own_uid_).string() + ".old");
  fs::create_directories(Folder(own_uid_));
  diagnostics_.WriteBrokerStage("request_read");
  EXPECT_EQ(ReadAll(OwnFile("native_stage.txt")), "request_read");
  // A single line, because the earlier ones went with the removed folder and the renamed one.
  EXPECT_EQ(ReadAll(OwnFile("native_diagnostic.log")), Line("area=broker event=request_read"));
}

// A descriptor kept open would follow the file through its rename; the next line must start a new
// file under the log's name instead.
TEST_F(NativeDiagnosticsTest, ALogMovedAwayIsNotWrittenAgain) {
  const fs::path log = OwnFile("native_diagnostic.log");
  const fs::path moved = OwnFile("moved.log");
  diagnostics_.WriteBrokerStage("broker_ready");
  fs::rename(log, moved);
  diagnostics_.WriteBrokerStage("client_connected");
  EXPECT_EQ(ReadAll(moved), Line("area=broker event=broker_ready"));
  EXPECT_EQ(ReadAll(log), Line("area=broker event=client_connected"));
}

// The size is checked before the line is added, and the limit is 262144 bytes (256 KiB). At 262143
// the line still goes into the same file and takes it past the limit; at 262144 the file is moved
// aside first.
TEST_F(NativeDiagnosticsTest, RotatesAFullLogBeforeTheNextLine) {
  const fs::path log = OwnFile("native_diagnostic.log");
  const fs::path previous = OwnFile("native_diagnostic.log.previous");
  const std::string line = Line("area=broker event=broker_ready");

  WriteAll(log, std::string(262143, 'a'));
  diagnostics_.WriteBrokerStage("broker_ready");
  EXPECT_EQ(fs::file_size(log), 262143 + line.size());
  EXPECT_FALSE(fs::exists(previous));

  WriteAll(log, std::string(262144, 'b'));
  // An earlier rotated log is already there, which shows that rotation replaces it and keeps one
  // old file.
  WriteAll(previous, "older");
  diagnostics_.WriteBrokerStage("broker_ready");
  EXPECT_EQ(ReadAll(log), line);
  EXPECT_EQ(ReadAll(previous), std::string(262144, 'b'));
}

// The limit counts the line end: 4094 characters plus CR LF make 4096 and fit, and one more "y"
// makes 4097. Status files have the same limit.
TEST_F(NativeDiagnosticsTest, RecordsUpTo4096Bytes) {
  const std::string fits = std::string(4094, 'x') + "\r\n";
  EXPECT_TRUE(diagnostics_.WriteNativeFile("native_diagnostic.log", fits, true));
  EXPECT_FALSE(diagnostics_.WriteNativeFile("native_diagnostic.log", "y" + fits, true));
  EXPECT_FALSE(diagnostics_.WriteNativeFile("native_stage.txt", std::string(4097, 's'), false));
  EXPECT_TRUE(diagnostics_.WriteNativeFile("native_stage.txt", std::string(4096, 's'), false));
  // The refused record left no part of itself in the log.
  EXPECT_EQ(ReadAll(OwnFile("native_diagnostic.log")), fits);
}

// A log record must be a single line that ends in CR LF, while a status record must have no line
// end at all.
TEST_F(NativeDiagnosticsTest, RecordsCannotCarryLinesOfTheirOwn) {
  struct Case {
    const char* name;
    std::string bytes;
    bool append;
    bool written;
  };
  // Line() adds the final CR LF, so the bad bodies fail on what is inside them: a second line, a
  // lone LF or an ESC byte. The last case gives its length, 14, because a plain literal would stop
  // at the NUL and leave a valid "broker_ready".
  const Case cases[] = {
      {"native_diagnostic.log", Line("area=a event=b k=v"), true, true},
      {"native_diagnostic.log", Line("area=a event=b k=x\r\n2024-01-01T00:00:00.000Z area=x"), true,
       false},
      {"native_diagnostic.log", Line("area=a event=b k=x\ny"), true, false},
      {"native_diagnostic.log", "area=a event=b", true, false},  // no line end
      {"native_diagnostic.log", "area=a event=b\n", true, false},
      {"native_diagnostic.log", Line("area=a event=b k=\x1b[2J"), true, false},
      {"native_last_error.txt", "broker.installService=service_install_failed", false, true},
      {"native_last_error.txt", "x=y\r\n", false, false},
      {"native_stage.txt", std::string("broker_ready\0x", 14), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diagnostics_.WriteNativeFile(c.name, c.bytes, c.append), c.written) << c.bytes;
  }
  // Of all the log cases, just the first one reached the file.
  EXPECT_EQ(ReadAll(OwnFile("native_diagnostic.log")), Line("area=a event=b k=v"));
}

TEST_F(NativeDiagnosticsTest, StatusFilesAreReplacedWhole) {
  // Shorter, shorter still, longer, the same length: each time exactly the last record.
  const fs::path stage = OwnFile("native_stage.txt");
  // The lengths run 20, 12, 1, 21, 12, 12. A shorter record must leave no tail of the longer one,
  // and "request_mode" must replace "request_read" although the size stays the same.
  // WriteNativeFile does not check the list of stages, so "a" is accepted.
  EXPECT_TRUE(diagnostics_.WriteNativeFile("native_stage.txt", "shutdown_unconfirmed", false));
  for (const char* record : {"broker_ready", "a", "response_acknowledged", "request_read",
                             "request_mode"}) {
    EXPECT_TRUE(diagnostics_.WriteNativeFile("native_stage.txt", record, false)) << record;
    EXPECT_EQ(ReadAll(stage), record);
  }
  // A file put under the name since is the one written.
  fs::remove(stage);
  std::ofstream(stage) << "something much longer than a stage";
  EXPECT_TRUE(diagnostics_.WriteNativeFile("native_stage.txt", "broker_ready", false));
  EXPECT_EQ(ReadAll(stage), "broker_ready");
}

// The symlink must be refused rather than followed: a write to /dev/null would seem to succeed
// while the record was lost.
TEST_F(NativeDiagnosticsTest, OnlyRegularFilesAreWritten) {
  fs::create_directories(Folder(own_uid_));
  fs::create_symlink("/dev/null", OwnFile("native_stage.txt"));
  fs::create_directory(OwnFile("native_last_error.txt"));
  EXPECT_FALSE(diagnostics_.WriteNativeFile("native_stage.txt", "broker_ready", false));
  EXPECT_FALSE(diagnostics_.WriteNativeFile("native_last_error.txt", "x=y", false));
}

// With no caller the record is dropped and not even the home folder appears. The same object
// writes once a caller is in scope, so the caller is looked up for each record, not at
// construction.
TEST_F(NativeDiagnosticsTest, TheServiceWritesOnlyForACaller) {
  const NativeDiagnostics service(root_.paths(), clock_, CallerPolicy::kCallerRequired);
  service.WriteBrokerStage("request_decoded");
  EXPECT_FALSE(fs::exists(root_.path() / "home"));

  // The caller is this process's own user, so the test needs no root and the file lands in the
  // fixture's own folder.
  const platform::CallerTokenScope caller(platform::CallerToken::OfProcess());
  service.WriteBrokerStage("request_decoded");
  EXPECT_EQ(ReadAll(OwnFile("native_stage.txt")), "request_decoded");
}

// Prepares the root so that a second user can create its own home below it; the tests then check
// whose folder and whose rights each record uses.
class CallerFolderTest : public NativeDiagnosticsTest {
 protected:
  void SetUp() override {
    if (own_uid_ != 0) return platform::MissingPrerequisite("needs root to act for another user");
    // Let the other user reach and create its own home, as a real machine would have it.
    fs::permissions(root_.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directories(root_.path() / "home");
    // Open to every user so that the caller can make its folder here; the sticky bit keeps users
    // from renaming or removing each other's entries, as in /tmp.
    fs::permissions(root_.path() / "home", fs::perms::all | fs::perms::sticky_bit);
  }

  // An owner that cannot be read becomes UINT32_MAX, which never equals kOtherUid, so the
  // comparison fails instead of passing by accident.
  static uint32_t OwnerOf(const fs::path& path) {
    const platform::HeldFile file =
        platform::HeldFile::Open(path, platform::HeldKind::kRegularFile);
    const auto descriptor = platform::ReadSecurityDescriptor(file.Handle());
    return descriptor ? descriptor->owner_uid : UINT32_MAX;
  }
};

// The process is root, so files owned by kOtherUid show that they were created with the caller's
// rights and not merely in the caller's folder.
TEST_F(CallerFolderTest, FilesLandInTheCallersFolderAsTheCaller) {
  const NativeDiagnostics service(root_.paths(), clock_, CallerPolicy::kCallerRequired);
  const platform::CallerTokenScope caller(platform::CallerToken::FromUid(kOtherUid));
  EXPECT_EQ(service.NativeDiagnosticFilePath("native_stage.txt"),
            Folder(kOtherUid) / "native_stage.txt");
  service.WriteLastOperation("wireguard.connect", "started");
  EXPECT_EQ(ReadAll(Folder(kOtherUid) / "native_last_operation.txt"), "wireguard.connect=started");
  EXPECT_EQ(OwnerOf(Folder(kOtherUid) / "native_last_operation.txt"), kOtherUid);
  EXPECT_EQ(OwnerOf(Folder(kOtherUid) / "native_diagnostic.log"), kOtherUid);
}

// Uses the fixture's object on purpose: its policy allows the process's own user when there is no
// caller, but with a caller set it must not fall back to root.
TEST_F(CallerFolderTest, TheServicesOwnRightsAreNeverUsed) {
  // A folder the caller cannot write: the record is dropped, though the service could write it.
  fs::create_directories(Folder(kOtherUid));
  // Mode 0711 on a folder that root created before the scope began: the caller may pass through
  // but not add entries.
  fs::permissions(root_.path() / "home" / std::to_string(kOtherUid),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const platform::CallerTokenScope caller(platform::CallerToken::FromUid(kOtherUid));
  diagnostics_.WriteBrokerStage("broker_ready");
  EXPECT_FALSE(fs::exists(Folder(kOtherUid) / "native_stage.txt"));
  EXPECT_FALSE(fs::exists(Folder(kOtherUid) / "native_diagnostic.log"));
}

// The first record creates both files as the caller. Mode 0444 then takes away the right to write,
// but a descriptor opened earlier would still work, so the right has to be checked again for each
// record.
TEST_F(CallerFolderTest, AFileTheCallerMayNoLongerWriteIsNotWrittenThroughItsOpenDescriptor) {
  const NativeDiagnostics service(root_.paths(), clock_, CallerPolicy::kCallerRequired);
  const platform::CallerTokenScope caller(platform::CallerToken::FromUid(kOtherUid));
  const fs::path stage = Folder(kOtherUid) / "native_stage.txt";
  const fs::path log = Folder(kOtherUid) / "native_diagnostic.log";
  service.WriteBrokerStage("broker_ready");
  // Without a first record in place, the unchanged contents below would prove nothing.
  ASSERT_EQ(ReadAll(stage), "broker_ready");
  fs::permissions(stage, fs::perms(0444));
  fs::permissions(log, fs::perms(0444));
  service.WriteBrokerStage("client_connected");
  EXPECT_EQ(ReadAll(stage), "broker_ready");
  EXPECT_EQ(ReadAll(log), Line("area=broker event=broker_ready"));
}

}  // namespace
}  // namespace kivovpn::native_diagnostics
