/*
 * Tests preparing and installing an update against a local HTTPS server and a throwaway bundle
 * root, with a scriptable probe in the applier's place. The fixture writes an installed and a
 * portable copy of the program and fills one job context, whose callbacks read fixture fields at
 * call time, so a test steers a job by changing those fields first. Prepare leaves its result in a
 * shared pointer, and Install consumes it by token, so a successful prepare has to come before any
 * install that should work. Most tests call the jobs directly; two go through the method channel
 * to see what its destruction does to a running job. Outcomes are read from the returned failure,
 * the staging folders left on disk, the requests the server saw and the report the probe wrote.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/client/update/download_url.h"
#include "windows/runner/client/update/install_update_job.h"
#include "windows/runner/client/update/prepare_update_job.h"
#include "windows/runner/client/update/staged_update.h"
#include "windows/runner/client/update/system_update_jobs.h"
#include "windows/runner/client/update/testing/local_https_server.h"
#include "windows/runner/client/update/update_channel.h"
#include "windows/runner/client/update/update_download.h"
#include "windows/runner/common/integrity/file_hash.h"
#include "windows/runner/common/registry_paths.h"
#include "windows/runner/common/runtime/tests/runtime_folder_fixture.h"
#include "windows/runner/common/update/testing/portable_bundle_fixture.h"
#include "windows/runner/engine/public/messenger_pair.h"
#include "windows/runner/engine/public/method_channel.h"
#include "windows/runner/platform/core/fakes/clock_fake.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/ipc/testing/unanswered_prompt.h"
#include "windows/runner/platform/registry/installer_registry.h"
#include "windows/runner/platform/registry/registry.h"

namespace kivovpn::client {
namespace {

namespace fs = std::filesystem;
using runtime::test_fixture::MakeTestFolder;
using runtime::test_fixture::ReadWholeFile;
using runtime::test_fixture::SetOwnerAndMode;
using runtime::test_fixture::WriteTestFile;
using testing::HttpsExchange;
using testing::LocalHttpsServer;

constexpr char kTargetVersion[] = KIVOVPN_PROJECT_VERSION;  // the bundle test program's own version

// A failed hash is recorded as a test failure but does not stop the test; the caller then gets
// whatever text was left in hex.
std::string Sha256(std::span<const uint8_t> bytes) {
  std::string hex;
  EXPECT_TRUE(integrity::Sha256HexOfBuffer(bytes, hex));
  return hex;
}

// Gives an empty string when the file does not exist, so a missing report and an empty one look
// the same here. Tests that care check fs::exists instead.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A clock that moves ten seconds each time it is read: a long wait ends at once.
class RushingClock final : public platform::Clock {
 public:
  // Returns the value after the step, so the first read gives 1010000 and the second 1020000. The
  // counter is mutable because the interface makes reading const, and atomic so that reads from
  // several threads each still move it.
  uint64_t NowMs() const override { return now_ += 10000; }

 private:
  mutable std::atomic<uint64_t> now_{1000000};
};

// Member order matters in this fixture: later members are built from earlier ones and, since
// destruction runs in reverse, are gone before them.
class UpdateJobsTest : public ::testing::Test {
 protected:
  // The server gets a small forwarding lambda instead of handler_ itself, so each request uses
  // whatever handler_ holds at that moment. A test can change the answer without restarting the
  // server, but should do so only between requests, because the handler runs while the test thread
  // is blocked in a download.
  UpdateJobsTest()
      : server_(bundle_.root().path() / "server",
                [this](const std::string& request, HttpsExchange& exchange) {
                  handler_(request, exchange);
                }) {
    const std::vector<uint8_t> unsigned_program = ReadWholeFile(KIVOVPN_BUNDLE_TEST_PROGRAM);
    // The installed client is given version 0.9.0 so that kTargetVersion counts as newer. The
    // version is changed before signing, because a signature made first would not cover the
    // changed bytes.
    const std::vector<uint8_t> client =
        bundle_.Signed(runtime::test_fixture::WithVersion(unsigned_program, {0, 9, 0}));
    const std::vector<uint8_t> applier = bundle_.Signed(ReadWholeFile(KIVOVPN_APPLIER_PROBE));
    // Both folders get the same programs, so mode_ alone decides which installation a job sees,
    // and a test can switch between them at any point.
    for (const fs::path& folder : {installed_folder_, portable_folder_}) {
      MakeTestFolder(folder);
      WriteTestFile(folder / "kivovpn_windows", client);
      WriteTestFile(folder / "kivovpn-service", bundle_.SignedProgram());
      WriteTestFile(folder / "kivovpn-update", applier);
      // The applier is made executable and owned by user 0; changing the owner needs a test
      // process with the rights to do that.
      SetOwnerAndMode(folder / "kivovpn-update", 0, 0755);
    }
    // Only the portable folder carries the marker; the installed one must stay without it.
    WriteTestFile(portable_folder_ / update::kPortableMarkerName, update::kPortableMarkerText);
    fs::create_directories(bundle_.paths().LocalAppData(0));
    // The probe takes its script from this folder and writes its report there. It learns the path
    // from the environment, which started processes inherit, so the variable has to be set before
    // any install.
    fs::create_directories(probe_);
    ::setenv("KIVOVPN_APPLIER_PROBE", probe_.c_str(), 1);
    Script("exit 0");

    // The installer is a real signed program, not filler bytes, because a prepare also looks at
    // what kind of file it received: plain text is refused with an architecture mismatch.
    installer_ = bundle_.SignedProgram();
    installer_sha256_ = Sha256(installer_);
    // The package is written to disk once and read back below, so the bytes served and the hash
    // handed to the job describe the same file.
    portable_sha256_ =
        bundle_.WritePackage(bundle_.Build(bundle_.valid()), bundle_.root().path() / "zip");
    portable_ = ReadWholeFile(bundle_.root().path() / "zip");
    Serve(installer_);

    context_.is_native_x64 = [] { return true; };
    // Captures the fixture, not the current value: a test that sets mode_ after construction still
    // changes what the next job is told.
    context_.installation_mode = [this] { return mode_; };
    context_.program_path = [this]() -> std::optional<fs::path> {
      return (mode_ == InstallationMode::kPortable ? portable_folder_ : installed_folder_) /
             "kivovpn_windows";
    };
    context_.paths = bundle_.paths();
    context_.staging.paths = bundle_.paths();
    // The same user number is used for LocalAppData(0) above and in StagingFolders(), so the
    // folders counted are the ones the jobs create.
    context_.staging.uid = 0;
    // The server's own certificate authority is the one trusted here, so downloads pass
    // certificate checking without touching the machine's list.
    context_.download.ca_bundle = server_.ca_bundle();
    context_.launcher = platform::SystemElevatedLauncher();
    context_.clock = &clock_;
  }

  // The body is moved into the handler and kept there, so it can be sent for any number of
  // requests. Its exact size is announced, and nothing is sent once writing the head has failed.
  void Serve(std::vector<uint8_t> body) {
    handler_ = [body = std::move(body)](const std::string&, HttpsExchange& exchange) {
      if (exchange.WriteHead(200, "", static_cast<int64_t>(body.size()))) exchange.Write(body);
    };
  }
  // The temporary stream truncates the old script and is closed at the end of the statement, so a
  // probe started on the next line reads the complete new text.
  void Script(const std::string& text) { std::ofstream(probe_ / "script") << text; }
  // One entry per line, in the order the probe wrote them. With no report the result is empty, so
  // callers check the size before indexing.
  std::vector<std::string> ProbeReport() {
    std::vector<std::string> lines;
    std::istringstream in(ReadText(probe_ / "report"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The expected hash follows the package name: "portable" selects the portable hash and every
  // other name the installer's. It does not follow what the server sends, which is how a test gets
  // a mismatch between the two.
  UpdateJobResult Prepare(const std::string& url, const std::string& package = "installer",
                          const std::string& version = kTargetVersion) {
    UpdateJob job;
    job.method = UpdateMethod::kPrepare;
    job.first_argument = url;
    job.sha256 = package == "portable" ? portable_sha256_ : installer_sha256_;
    job.version = version;
    job.package = package;
    return PrepareUpdateJob(job, prepared_, stopping_, context_);
  }
  // Uses EXPECT because the fatal gtest assertions need a function returning void. After a failed
  // prepare the token is empty, so a test that goes on to use prepared_ should assert that it is
  // set.
  std::string PrepareOk(const std::string& package = "installer") {
    const UpdateJobResult result = Prepare(server_.Url("/package"), package);
    EXPECT_EQ(result.failure, update::UpdateFailure{});
    return result.value.IsString() ? *result.value.AsString() : std::string();
  }
  // Works on the prepared_ pointer that Prepare filled. A successful install clears it; the
  // failures tested here leave it set, so the same token can be tried again.
  update::UpdateFailure Install(const std::string& token) {
    UpdateJob job;
    job.method = UpdateMethod::kInstall;
    job.first_argument = token;
    return InstallUpdateJob(job, prepared_, stopping_, {}, context_).failure;
  }

  // Staging folders that exist now.
  size_t StagingFolders() const {
    // The parent folder may not exist before the first prepare; that counts as zero, because
    // iterating a missing directory would throw.
    const fs::path updates = bundle_.paths().LocalAppData(0) / update::kUpdatesFolderName;
    if (!fs::exists(updates)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(updates), {}));
  }
  // Valid only while prepared_ is set: it is dereferenced without a check, and the cast relies on
  // the prepare job having created a StagedUpdate. The reference dies with the next prepare or
  // successful install, so paths needed later are copied out.
  const StagedUpdate& staged() const { return static_cast<const StagedUpdate&>(*prepared_); }

  // Comes first because the server and the folder paths are built from it, and goes last, so that
  // prepared_ can still remove its staging folder inside the bundle root.
  update::testing::PortableBundleFixture bundle_;
  // Declared before server_, so it outlives the server that calls it.
  std::function<void(const std::string&, HttpsExchange&)> handler_;
  LocalHttpsServer server_;
  fs::path installed_folder_ = bundle_.paths().ProgramFiles() / "KivoVPN";
  fs::path portable_folder_ = bundle_.root().path() / "portable" / "KivoVPN";
  fs::path probe_ = bundle_.root().path() / "probe";
  std::vector<uint8_t> installer_;
  std::string installer_sha256_;
  std::vector<uint8_t> portable_;
  std::string portable_sha256_;
  InstallationMode mode_ = InstallationMode::kInstalled;
  // The context keeps a pointer to this clock, so it is declared ahead of it.
  platform::FakeClock clock_;
  UpdateJobContext context_;
  std::unique_ptr<PreparedUpdate> prepared_;
  // The jobs watch this flag while they run. Nothing resets it, so a test that sets it has to do
  // so in its last step.
  std::atomic<bool> stopping_{false};
};

TEST_F(UpdateJobsTest, PreparesBothPackageKindsAndHoldsThePackage) {
  const std::string token = PrepareOk();
  EXPECT_EQ(token.size(), 32u);
  ASSERT_NE(prepared_, nullptr);
  EXPECT_EQ(prepared_->token(), token);
  // Compares whole contents, so a truncated or altered download fails even though the job reported
  // success.
  EXPECT_EQ(ReadWholeFile(staged().package().path()), installer_);
  const std::vector<std::string> requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test.
  EXPECT_EQ(requests[0].rfind("GET /package HTTP/1.1\r\n", 0), 0u) << requests[0];
  EXPECT_NE(requests[0].find("\r\nUser-Agent: KivoVPN-Updater/1\r\n"), std::string::npos);

  // The next prepare releases the earlier one first.
  mode_ = InstallationMode::kPortable;
  Serve(portable_);
  // A copy of the path, because the object it comes from is destroyed by the prepare that follows.
  const fs::path earlier = staged().staging().path();
  const std::string portable_token = PrepareOk("portable");
  EXPECT_NE(portable_token, token);
  EXPECT_FALSE(fs::exists(earlier));
  EXPECT_EQ(StagingFolders(), 1u);
  // A portable package is unpacked during the prepare already, not left for the install.
  EXPECT_TRUE(fs::exists(staged().staging().path() / "portable" / "kivovpn_windows"));

  // Dropping the prepared update is all it takes to delete its folder; no separate cleanup call
  // exists for tests to make.
  prepared_.reset();
  EXPECT_EQ(StagingFolders(), 0u);
}

TEST_F(UpdateJobsTest, FailedPreparationsLeaveNothingStaged) {
  const std::string url = server_.Url("/package");
  const std::string port_url = server_.Url("");
  // request_sent separates addresses refused before any connection from answers refused after one
  // request.
  struct Case {
    const char* what;
    std::string url;
    std::function<void(const std::string&, HttpsExchange&)> answer;
    update::UpdateFailure expected;
    bool request_sent;
  };
  const auto answer = [](int status, std::string body, std::string headers = "") {
    return LocalHttpsServer::Answer(status, std::move(body), std::move(headers));
  };
  const update::UpdateFailure url_invalid{"update_download_url_invalid", "download_url", 0, 0, 0};
  const Case cases[] = {
      {"http", "http" + url.substr(5), nullptr, url_invalid, false},
      {"user and password", "https://user:pass@" + url.substr(8), nullptr, url_invalid, false},
      {"a fragment", url + "#part", nullptr, url_invalid, false},
      {"a tab", url + "\tx", nullptr, url_invalid, false},
      {"8193 characters", url + "?" + std::string(8192 - url.size(), 'a'), nullptr, url_invalid,
       false},
      {"empty", "", nullptr, url_invalid, false},
      {"301 not followed",
       url,
       answer(301, "moved", "Location: " + port_url + "/other\r\n"),
       {"update_download_redirect_rejected", "download_http", 0, 301, 0},
       true},
      {"404",
       url,
       answer(404, "missing"),
       {"update_download_http_error", "download_http", 0, 404, 0},
       true},
      {"an empty 200",
       url,
       answer(200, ""),
       {"update_download_empty", "download_empty", 0, 0, 0},
       true},
      {"one byte over the limit",
       url,
       [](const std::string&, HttpsExchange& exchange) {
         // The head is honest about the excess byte, and the body is really offered as well.
         if (exchange.WriteHead(200, "", kMaxDownloadBytes + 1))
           exchange.WriteBody(kMaxDownloadBytes + 1);
       },
       {"update_download_too_large", "download_size", 0, 0, 0},
       true},
      // Refused at the announced length: no body is sent, so waiting for one would time out.
      {"a length over the limit and no body",
       url,
       [](const std::string&, HttpsExchange& exchange) {
         if (exchange.WriteHead(200, "", kMaxDownloadBytes + 1)) exchange.AwaitClose();
       },
       {"update_download_too_large", "download_size", 0, 0, 0},
       true},
      {"one byte over the limit without a length",
       url,
       [](const std::string&, HttpsExchange& exchange) {
         // A length of -1 announces none, so the limit can only be noticed by counting the bytes
         // as they arrive.
         if (exchange.WriteHead(200, "", -1)) exchange.WriteBody(kMaxDownloadBytes + 1);
       },
       {"update_download_too_large", "download_size", 0, 0, 0},
       true},
      {"the wrong package",
       url,
       answer(200, "not a program"),
       {"update_package_architecture_mismatch", "package_architecture", 0, 0, 0},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An earlier prepared update is gone too after a failure.
    Serve(installer_);
    // Every case begins with a valid staged update. Without it, the checks for an empty pointer
    // and zero folders would pass even if a failing prepare left old state behind.
    PrepareOk();
    ASSERT_NE(prepared_, nullptr);
    // Taken after the successful prepare, so that its request is not counted against the case.
    const size_t before = server_.requests().size();
    if (c.answer) handler_ = c.answer;
    const UpdateJobResult result = Prepare(c.url);
    EXPECT_EQ(result.failure, c.expected);
    EXPECT_EQ(prepared_, nullptr);
    EXPECT_EQ(StagingFolders(), 0u);
    // Besides proving that refused addresses never reach the server, this shows that a failed
    // download is not retried: the count rises by one at most.
    EXPECT_EQ(server_.requests().size(), before + (c.request_sent ? 1 : 0));
  }
  // The request for the 301 went out once; nothing asked for the place it pointed to.
  for (const std::string& request : server_.requests()) {
    // Looks at all requests of the test, including those of later cases, so a delayed follow-up to
    // the redirect would show too.
    EXPECT_EQ(request.find("/other"), std::string::npos);
  }
}

// The address rules read libcurl's own parse of it, and the transfer is given that parse.
TEST(DownloadUrl, RulesReadTheParseTheTransferUses) {
  // There are three outcomes. Accepted means error 0 and a host; an address that cannot be parsed
  // has an error and no host; one that parses but breaks a rule has error 0 and no host. The error
  // alone therefore does not tell whether an address was accepted.
  struct Case {
    std::string url;
    uint32_t error;    // when refused
    const char* host;  // when accepted
    const char* text;  // what the transfer requests, when accepted
  };
  // Near misses sit side by side. An @ in the path is fine, but one before the host is refused
  // even with an empty user name, and a bare # counts as a fragment. Ports 0 and 65536 lie just
  // outside the range 1 to 65535. The text column shows the scheme in lower case and an explicit
  // port 443 kept.
  const Case cases[] = {
      {"https://127.0.0.1:8443/a?b=c", 0, "127.0.0.1", "https://127.0.0.1:8443/a?b=c"},
      {"HTTPS://updates.example/p", 0, "updates.example", "https://updates.example/p"},
      {"https://[::1]:443/p", 0, "[::1]", "https://[::1]:443/p"},
      {"https://h/a@b", 0, "h", "https://h/a@b"},
      {"ftp://h/p", kErrorUrlUnrecognizedScheme, nullptr, nullptr},
      {"no address", kErrorUrlInvalid, nullptr, nullptr},
      {"https://h:0/p", kErrorUrlInvalid, nullptr, nullptr},
      {"https://h:65536/p", kErrorUrlInvalid, nullptr, nullptr},
      {"https://[::1/p", kErrorUrlInvalid, nullptr, nullptr},
      {"https://h x/p", kErrorUrlInvalid, nullptr, nullptr},
      {"https://h/p\x01", kErrorUrlInvalid, nullptr, nullptr},
      {"http://h/p", 0, nullptr, nullptr},
      {"https://@h/p", 0, nullptr, nullptr},
      {"https://:secret@h/p", 0, nullptr, nullptr},
      {"https://h;o@x/p", 0, nullptr, nullptr},
      {"https://h/p#", 0, nullptr, nullptr},
      {"https://h/p#part", 0, nullptr, nullptr},
      {"https://h/p\n", 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The address is passed as bytes with a length, so control characters reach the check
    // unchanged.
    const DownloadUrlCheck check =
        CheckDownloadUrl({reinterpret_cast<const uint8_t*>(c.url.data()), c.url.size()});
    EXPECT_EQ(check.accepted, c.host != nullptr);
    EXPECT_EQ(check.error, c.error);
    // A refused address exposes neither host nor text, so a caller that ignored accepted would
    // have nothing to request.
    EXPECT_EQ(check.host, c.host != nullptr ? c.host : "");
    EXPECT_EQ(DownloadUrlText(check), c.text != nullptr ? c.text : "");
  }
}

TEST_F(UpdateJobsTest, VersionAndModeRulesComeBeforeAnyDownload) {
  struct Case {
    const char* what;
    InstallationMode mode;
    std::string package;
    std::string version;
    update::UpdateFailure expected;
  };
  // The installed client is version 0.9.0, so "0.9.0" tests the equal case and "0.8.9" the one
  // just below: the target has to be strictly newer. The mode cases use a valid version, so that
  // only the mode can be the cause of the refusal.
  const Case cases[] = {
      {"the running version",
       InstallationMode::kInstalled,
       "installer",
       "0.9.0",
       {"update_version_invalid", "target_version", 0, 0, 0}},
      {"an older version",
       InstallationMode::kInstalled,
       "installer",
       "0.8.9",
       {"update_version_invalid", "target_version", 0, 0, 0}},
      {"portable while installed",
       InstallationMode::kInstalled,
       "portable",
       kTargetVersion,
       {"update_package_mode_mismatch", "environment", 0, 0, 0}},
      {"installer while portable",
       InstallationMode::kPortable,
       "installer",
       kTargetVersion,
       {"update_package_mode_mismatch", "environment", 0, 0, 0}},
      {"mode unknown",
       InstallationMode::kUnavailable,
       "installer",
       kTargetVersion,
       {"update_environment_unavailable", "environment", 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set before the prepare, since the context asks for the mode while the job runs.
    mode_ = c.mode;
    EXPECT_EQ(Prepare(server_.Url("/package"), c.package, c.version).failure, c.expected);
  }
  // Checked once after the loop: a single request from any of the cases would show here.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(StagingFolders(), 0u);
}

TEST_F(UpdateJobsTest, DownloadTakesExactlyTheLimitAndNeverWritesOverAFile) {
  update::UpdateStagingFolder folder;
  ASSERT_TRUE(update::CreateUpdateStaging(folder, update::StagingScope::kUser, context_.staging));
  // The download creates its file by name beneath this held folder; the checks below find the same
  // file through folder.path().
  const platform::HeldFile& held = folder.held().back();

  handler_ = [](const std::string&, HttpsExchange& exchange) {
    // The limit is inclusive: exactly this many bytes pass, while one more is refused in
    // FailedPreparationsLeaveNothingStaged.
    if (exchange.WriteHead(200, "", kMaxDownloadBytes)) exchange.WriteBody(kMaxDownloadBytes);
  };
  EXPECT_EQ(DownloadUpdatePackage(server_.Url("/big"), held, "big", stopping_, context_.download),
            update::UpdateFailure{});
  EXPECT_EQ(fs::file_size(folder.path() / "big"), kMaxDownloadBytes);
  fs::remove(folder.path() / "big");

  // Stopped before anything is sent.
  std::atomic<bool> stop{true};
  const size_t before = server_.requests().size();
  // Uses its own flag that is already set, leaving stopping_ clear for the download after it. The
  // stage names the send step, and the unchanged request count confirms that the server heard
  // nothing.
  EXPECT_EQ(DownloadUpdatePackage(server_.Url("/slow"), held, "never", stop, context_.download),
            (update::UpdateFailure{"update_cancelled", "download_send", 0, 0, 0}));
  EXPECT_EQ(server_.requests().size(), before);
  // A file of that name is never written over.
  std::ofstream(folder.path() / "taken") << "x";
  Serve(installer_);
  // Only the stage is compared, which keeps the test independent of the error number that comes
  // with it.
  EXPECT_EQ(
      DownloadUpdatePackage(server_.Url("/p"), held, "taken", stopping_, context_.download).stage,
      "download_create_file");
  EXPECT_EQ(ReadText(folder.path() / "taken"), "x");
}

// The download of the running program trusts the authorities of the machine it runs on, which a
// test's machine root holds in the system's place: no authority is built in.
TEST_F(UpdateJobsTest, TheSystemDownloadTrustsTheAuthoritiesOfTheMachineRoot) {
  // The text is copied into a string, because the pointer from getenv may no longer be valid once
  // setenv changes the variable.
  const char* earlier = std::getenv("KIVOVPN_ROOT");
  const std::optional<std::string> saved =
      earlier ? std::optional<std::string>(earlier) : std::nullopt;
  ::setenv("KIVOVPN_ROOT", bundle_.root().path().c_str(), 1);
  // The root is read from the environment in this call, so the variable is put back right after it
  // and the context keeps the path it found.
  const UpdateJobContext system = UpdateJobContext::System();
  if (saved) {
    ::setenv("KIVOVPN_ROOT", saved->c_str(), 1);
  } else {
    ::unsetenv("KIVOVPN_ROOT");
  }
  const fs::path& authorities = system.download.ca_bundle;
  // The added slash stops a sibling such as "/tmp/ab" from passing for "/tmp/a". This is fatal on
  // purpose: further down a file is copied to this path, which must not happen outside the test
  // root.
  ASSERT_EQ(authorities.native().rfind(bundle_.root().path().native() + "/", 0), 0u) << authorities;

  update::UpdateStagingFolder folder;
  ASSERT_TRUE(update::CreateUpdateStaging(folder, update::StagingScope::kUser, context_.staging));
  const platform::HeldFile& held = folder.held().back();
  // Not among the machine's authorities: refused before any body is taken.
  EXPECT_EQ(DownloadUpdatePackage(server_.Url("/p"), held, "first", stopping_, system.download)
                .windows_error,
            kErrorHttpSecureFailure);
  EXPECT_FALSE(fs::exists(folder.path() / "first"));
  fs::create_directories(authorities.parent_path());
  // The context is the one that just failed; only the file is new. The second download therefore
  // shows that the authorities are read after the context was made, not captured with it.
  fs::copy_file(server_.ca_bundle(), authorities);
  EXPECT_EQ(DownloadUpdatePackage(server_.Url("/p"), held, "second", stopping_, system.download),
            update::UpdateFailure{});
  EXPECT_EQ(ReadWholeFile(folder.path() / "second"), installer_);
}

// The deadline and a stop in the middle of the body end the preparation with nothing staged.
TEST_F(UpdateJobsTest, PreparationEndsAtTheDeadlineAndOnAStop) {
  // The download gets a clock of its own, so reaching its deadline does not move the clock the
  // rest of the job uses.
  platform::FakeClock download_clock;
  context_.download.clock = &download_clock;
  // Selects what happens in mid-body. While null, the handler moves the clock past the deadline;
  // once it points to a flag, the handler sets that flag. The handler captures it by reference, so
  // one handler serves both halves.
  std::atomic<bool>* flag = nullptr;
  handler_ = [&](const std::string&, HttpsExchange& exchange) {
    // Four pieces are announced but only two are ever sent, so the transfer cannot complete by
    // itself and has to end through the deadline or the stop.
    exchange.WriteHead(200, "", 4 * kDownloadPieceBytes);
    exchange.WriteBody(kDownloadPieceBytes);
    // Gives the client time to take the first piece, so that the change falls inside the body and
    // not before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (flag != nullptr) {
      *flag = true;
    } else {
      download_clock.Advance(kDownloadDeadlineMs);
    }
    exchange.WriteBody(kDownloadPieceBytes);
    exchange.AwaitClose();
  };
  EXPECT_EQ(Prepare(server_.Url("/package")).failure,
            (update::UpdateFailure{"update_download_timeout", "download_deadline", 1460, 0, 0}));
  EXPECT_EQ(StagingFolders(), 0u);
  // From here on stopping_ stays set, which is why the stop is tested after the deadline.
  flag = &stopping_;
  EXPECT_EQ(Prepare(server_.Url("/package")).failure,
            (update::UpdateFailure{"update_cancelled", "download_read", 0, 0, 0}));
  EXPECT_EQ(StagingFolders(), 0u);
  EXPECT_EQ(prepared_, nullptr);
}

// The main window goes while a package is coming in: the call is answered "update_cancelled" and
// nothing stays staged.
TEST_F(UpdateJobsTest, ClosingTheChannelDuringADownloadCancelsIt) {
  // Fulfilled once, when body bytes are on their way. Closing the channel earlier could cancel a
  // download that had not begun.
  std::promise<void> receiving;
  handler_ = [&](const std::string&, HttpsExchange& exchange) {
    // The announced size only has to be far more than gets sent, yet within the download limit, or
    // the answer would be refused at its head.
    exchange.WriteHead(200, "", 1 << 30);
    exchange.WriteBody(kDownloadPieceBytes);
    receiving.set_value();
    // Keeps trickling data until a write fails, which happens when the client drops the
    // connection; that is also what lets the handler return.
    while (exchange.WriteBody(kDownloadPieceBytes)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  class IgnoredWindow final : public WindowMessageTarget {
   public:
    // Posts are swallowed and DeliverResults is never called, so the only thing left that can
    // answer the call is the destruction of the channel.
    bool Post(uint32_t) override { return true; }
  } window;
  engine::MessengerPair messengers;
  engine::MethodChannel app(std::string(kUpdateChannelName), messengers.app());
  // Held by pointer so the test can destroy it at a chosen moment, while the messengers and the
  // window it refers to are still alive.
  auto channel = std::make_unique<UpdateChannel>(
      messengers.host(), window, UpdateEnvironmentSources{}, MakeUpdateJobs(context_));
  std::optional<engine::MethodResponse> response;
  app.InvokeMethod("prepareUpdate",
                   codec::TypedValue(codec::TypedValueMap{{"download_url", server_.Url("/package")},
                                                          {"sha256", installer_sha256_},
                                                          {"version", kTargetVersion}}),
                   [&](engine::MethodResponse got) { response = std::move(got); });
  // The time limit turns a download that never starts into a failure instead of a hang.
  ASSERT_EQ(receiving.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  channel.reset();
  // No message loop runs in between, so the answer must have been given inside reset() itself.
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->kind, engine::MethodResponse::Kind::kError);
  EXPECT_EQ(response->error.code, "update_cancelled");
  EXPECT_EQ(StagingFolders(), 0u);
}

// The main window goes while the user still looks at the elevation prompt of an install: the
// prompt (a stand-in pkexec that never answers) is ended, the worker joined, the call answered
// "update_cancelled", and nothing is started.
TEST_F(UpdateJobsTest, ClosingTheChannelDuringTheElevationPromptEndsIt) {
  const platform::UnansweredPrompt prompt(bundle_.root().path());
  // Replaced before MakeUpdateJobs receives the context, so the jobs start out with the prompting
  // launcher.
  context_.launcher =
      platform::SystemElevatedLauncher(prompt.program(), platform::ElevationRoute::kAlwaysPrompt);
  class CountingWindow final : public WindowMessageTarget {
   public:
    bool Post(uint32_t) override {
      ++posts;
      return true;
    }
    // Atomic because a post may come from the worker while the test thread polls the count.
    std::atomic<int> posts{0};
  } window;
  engine::MessengerPair messengers;
  engine::MethodChannel app(std::string(kUpdateChannelName), messengers.app());
  auto channel = std::make_unique<UpdateChannel>(
      messengers.host(), window, UpdateEnvironmentSources{}, MakeUpdateJobs(context_));
  std::optional<engine::MethodResponse> prepared;
  app.InvokeMethod("prepareUpdate",
                   codec::TypedValue(codec::TypedValueMap{{"download_url", server_.Url("/package")},
                                                          {"sha256", installer_sha256_},
                                                          {"version", kTargetVersion}}),
                   [&](engine::MethodResponse got) { prepared = std::move(got); });
  // Polls for the first post for at least 20 seconds in all (20000 waits of 1 ms). If none comes,
  // the test goes on and fails at the check for a response.
  for (int i = 0; i < 20000 && window.posts == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Stands in for the window's message loop: a post only says that a result is waiting, and the
  // answer is handed out in this call.
  channel->DeliverResults();
  ASSERT_TRUE(prepared.has_value());
  ASSERT_EQ(prepared->kind, engine::MethodResponse::Kind::kSuccess);
  const std::string token = *prepared->value.AsString();

  std::optional<engine::MethodResponse> installed;
  app.InvokeMethod("installUpdate", codec::TypedValue(codec::TypedValueMap{{"token", token}}),
                   [&](engine::MethodResponse got) { installed = std::move(got); });
  // Waits until the prompt process is really running, so the close below interrupts a shown prompt
  // and not an install that is still starting.
  const std::optional<uint32_t> prompt_pid = prompt.AwaitShown();
  channel.reset();  // also when the prompt never came, so that a failing test still ends
  ASSERT_TRUE(prompt_pid.has_value());
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(installed->kind, engine::MethodResponse::Kind::kError);
  EXPECT_EQ(installed->error.code, "update_cancelled");
  uint32_t error = 0;
  EXPECT_EQ(platform::ProcessRef::Open(*prompt_pid, error), nullptr);  // ended and reaped
  EXPECT_FALSE(fs::exists(probe_ / "report"));                         // the applier never ran
}

TEST_F(UpdateJobsTest, InstallerHandOff) {
  // Not the prepared token.
  const std::string token = PrepareOk();
  // The false token has the same length of 32 as a real one, so it is refused for not matching and
  // not for its form.
  EXPECT_EQ(Install("00112233445566778899aabbccddeeff"),
            (update::UpdateFailure{"update_not_prepared", "environment", 0, 0, 0}));

  // An update being installed elsewhere: nothing is started.
  {
    // The presence of this key is what blocks the install. It is deleted at the end of the block,
    // since every later install in the test would be refused as well.
    platform::RegistryKey key;
    ASSERT_EQ(
        platform::RegistryHive::LocalMachine(bundle_.paths())
            .CreateKey(common::kMaintenanceKeyPath, platform::RegistryKeyOption::kVolatile, key),
        platform::kErrorSuccess);
    EXPECT_EQ(Install(token),
              (update::UpdateFailure{"maintenance_in_progress", "environment", 0, 0, 0}));
    EXPECT_FALSE(fs::exists(probe_ / "report"));
    ASSERT_EQ(platform::RegistryHive::LocalMachine(bundle_.paths())
                  .DeleteKey(common::kMaintenanceKeyPath),
              platform::kErrorSuccess);
  }

  // The applier refuses: the prepared update stays for another attempt.
  Script("exit 5");
  // The applier's exit code 5 comes back as the first number of the failure.
  EXPECT_EQ(Install(token),
            (update::UpdateFailure{"update_install_failed", "install_exit", 5, 0, 0}));
  ASSERT_NE(prepared_, nullptr);
  const fs::path package = staged().package().path();
  const std::vector<std::string> report = ProbeReport();
  // Guards the range of eight taken next. The report may be longer, because the probe also lists
  // its open descriptors.
  ASSERT_GE(report.size(), 8u);
  // The first entry is the program path itself, and it lies in the installed folder: the installed
  // applier is run, not one from the downloaded package.
  EXPECT_EQ(std::vector<std::string>(report.begin(), report.begin() + 8),
            (std::vector<std::string>{"arg " + (installed_folder_ / "kivovpn-update").native(),
                                      "arg --apply", "arg --source", "arg " + package.native(),
                                      "arg --sha256", "arg " + installer_sha256_, "arg --version",
                                      std::string("arg ") + kTargetVersion}));

  // The user declines the prompt, then accepts it: the same token prompts again.
  const fs::path pkexec = bundle_.root().path() / "pkexec";
  // Each run adds a line to a count file beside the script. The first run counts 1, which is not
  // above 1, and exits with 126, the code pkexec gives for a dismissed dialog. The second counts 2
  // and replaces itself with the command it was given.
  WriteTestFile(pkexec,
                "#!/bin/sh\necho x >> \"$0.count\"\n"
                "[ \"$(wc -l < \"$0.count\")\" -gt 1 ] || exit 126\nexec \"$@\"\n");
  SetOwnerAndMode(pkexec, 0, 0755);
  context_.launcher =
      platform::SystemElevatedLauncher(pkexec, platform::ElevationRoute::kAlwaysPrompt);
  // Set before the declined attempt already, so nothing but the prompt's answer differs between
  // the two installs.
  Script("exit 0");
  EXPECT_EQ(Install(token),
            (update::UpdateFailure{"update_cancelled", "install_launch", 1223, 0, 0}));
  ASSERT_NE(prepared_, nullptr);
  EXPECT_EQ(Install(token), update::UpdateFailure{});
  // Two lines mean exactly one prompt for each attempt: a declined prompt is not repeated without
  // a new call.
  EXPECT_EQ(ReadText(pkexec.native() + ".count"), "x\nx\n");
  EXPECT_EQ(prepared_, nullptr);
  EXPECT_EQ(StagingFolders(), 0u);
}

// The real applier in place of the probe: it checks the installation again, stages a verified
// copy of the package where only root reaches it and starts that copy.
TEST_F(UpdateJobsTest, TheRealApplierStartsTheVerifiedInstaller) {
  WriteTestFile(installed_folder_ / "kivovpn-update",
                bundle_.Signed(ReadWholeFile(KIVOVPN_UPDATE_APPLIER)));
  // Applied again after the file was replaced, so the real applier has the same owner and mode as
  // the probe had.
  SetOwnerAndMode(installed_folder_ / "kivovpn-update", 0, 0755);
  // The real applier checks the installation, so the service has to be on record as an installed
  // component; the probe did not need that.
  ASSERT_EQ(platform::RecordInstalledComponent(bundle_.paths(), common::kServiceComponentCode,
                                               "{KivoVPN}",
                                               (installed_folder_ / "kivovpn-service").string()),
            0u);
  MakeTestFolder(bundle_.paths().MachineState());
  ::setenv("KIVOVPN_ROOT", bundle_.root().path().c_str(), 1);
  // The root variable set just before this is inherited by the applier process, pointing it at the
  // test's folders; it is removed again after the install.
  const std::string token = PrepareOk();
  EXPECT_EQ(Install(token), update::UpdateFailure{});
  ::unsetenv("KIVOVPN_ROOT");
  EXPECT_EQ(prepared_, nullptr);
  // This is the applier's own staging area in the machine state, separate from the per-user
  // folders that StagingFolders() counts.
  const fs::path updates = bundle_.paths().MachineState() / update::kUpdatesFolderName;
  std::vector<fs::path> started;
  for (const auto& entry : fs::directory_iterator(updates)) {
    started.push_back(entry.path() / update::kInstallerPackageName);
  }
  // Fatal, because the next line indexes the first entry. More than one folder would mean that the
  // applier staged the package twice.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(ReadWholeFile(started[0]), installer_);
}

TEST_F(UpdateJobsTest, InstallerChangedAfterPreparingIsRefused) {
  const std::string token = PrepareOk();
  // Only root can write there; root does.
  std::ofstream(staged().package().path(), std::ios::app) << "tail";
  // The hash is compared again at install time, so a match during the prepare is not enough once
  // the file has grown.
  EXPECT_EQ(Install(token),
            (update::UpdateFailure{"update_hash_mismatch", "package_hash", 0, 0, 0}));
  EXPECT_FALSE(fs::exists(probe_ / "report"));
  EXPECT_NE(prepared_, nullptr);
}

TEST_F(UpdateJobsTest, PortableHandOff) {
  mode_ = InstallationMode::kPortable;
  Serve(portable_);
  const std::string token = PrepareOk("portable");
  const fs::path staging = staged().staging().path();
  // A portable install runs the applier from a copy inside the staging folder, under the same file
  // name as the original.
  const fs::path copy = staging / "kivovpn-update";

  struct Case {
    const char* script;
    bool rushing_clock;
    update::UpdateFailure expected;
  };
  // Three ways in which the applier fails to become ready: it reports 170 itself, it exits without
  // reporting, or it stays silent until the wait runs out. Only the last needs the rushing clock,
  // which makes that wait end at once.
  const Case cases[] = {
      {"ready 170", false, {"update_install_failed", "portable_ready", 170, 0, 0}},
      {"silent-exit", false, {"update_install_failed", "portable_ready", 1067, 0, 0}},
      {"silent", true, {"update_install_failed", "portable_ready", 1460, 0, 0}},
  };
  RushingClock rushing;
  // One token serves all the cases, which works only because a failed install keeps the prepared
  // update.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Script(c.script);
    // The two clocks are unrelated pointer types, so one is cast to the shared base for the
    // conditional expression to compile.
    context_.clock = c.rushing_clock ? static_cast<const platform::Clock*>(&rushing) : &clock_;
    EXPECT_EQ(Install(token), c.expected);
    // A failed attempt takes its applier copy away again, so the next one starts from the same
    // folder contents.
    EXPECT_FALSE(fs::exists(copy));
    ASSERT_NE(prepared_, nullptr);
  }
  // Puts the fixture's clock back, as a wait measured by the rushing one could run out before the
  // probe reports.
  context_.clock = &clock_;

  Script("ready 0");
  EXPECT_EQ(Install(token), update::UpdateFailure{});
  EXPECT_EQ(prepared_, nullptr);
  // The applier runs from the kept staging folder; what it was handed is gone.
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(staging / "portable"));
  EXPECT_FALSE(fs::exists(staging / kPortablePackageName));

  // Exactly the two named descriptors besides its standard streams: the pipe and this process.
  const std::vector<std::string> report = ProbeReport();
  // Fourteen argument lines followed by the line for descriptor 0 make up these fifteen.
  const std::vector<std::string> arguments(report.begin(), report.begin() + 15);
  EXPECT_EQ(arguments,
            (std::vector<std::string>{
                "arg " + copy.native(), "arg --apply-portable", "arg --source",
                "arg " + (staging / kPortablePackageName).native(), "arg --sha256",
                "arg " + portable_sha256_, "arg --version", std::string("arg ") + kTargetVersion,
                "arg --target", "arg " + portable_folder_.native(), "arg --parent-handle", "arg 4",
                "arg --ready-handle", "arg 3", "fd 0 /dev/null"}));
  // Fifteen lines checked above plus descriptors 1 to 4 give 19. A descriptor leaked into the
  // applier would add a line and fail here.
  ASSERT_EQ(report.size(), 19u);
  EXPECT_EQ(report[15], "fd 1 /dev/null");
  EXPECT_EQ(report[16], "fd 2 /dev/null");
  // Only the beginning is compared, since the number inside the brackets differs from run to run.
  EXPECT_EQ(report[17].rfind("fd 3 pipe:[", 0), 0u) << report[17];
  // The process id shows that descriptor 4, passed as --parent-handle, refers to this test process
  // and not to some process in between.
  EXPECT_EQ(report[18],
            "fd 4 anon_inode:[pidfd] pid " + std::to_string(platform::CurrentProcessId()));
}

TEST_F(UpdateJobsTest, PortablePackageChangedAfterPreparingIsRefused) {
  mode_ = InstallationMode::kPortable;
  Serve(portable_);
  const std::string token = PrepareOk("portable");
  std::ofstream(staged().package().path(), std::ios::app) << "tail";
  // The stage differs from the installer's "package_hash", which shows that the portable path
  // makes its own check before handing over.
  EXPECT_EQ(Install(token),
            (update::UpdateFailure{"update_hash_mismatch", "portable_hash", 0, 0, 0}));
  EXPECT_FALSE(fs::exists(probe_ / "report"));
  // The prepared update must still be set for staged() to work here; after the refusal its folder
  // holds no copy of the applier.
  EXPECT_FALSE(fs::exists(staged().staging().path() / "kivovpn-update"));
}

}  // namespace
}  // namespace kivovpn::client
