// The real, signed kivovpn-service installed in a private machine root and run inside a network
// namespace (its protection puts real nftables rules where it runs), asked by the signed stand-in
// desktop client. Every command goes through nsenter --net, which changes only the network
// namespace, so the client's program group still resolves in the mounts the service sees.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/common/codec/typed_value.h"
#include "windows/runner/common/integrity/tests/test_signing.h"
#include "windows/runner/platform/core/little_endian.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/resolver_configuration.h"
#include "windows/runner/platform/services/service_manager.h"
#include "windows/runner/service/host/service_installation.h"
#include "windows/runner/service/host/tests/install_folder.h"
#include "windows/runner/service/host/tests/installed_service.h"
#include "windows/runner/service/host/tests/running_program.h"

namespace kivovpn::host::testing {

// The error's code and message, or "ok" for a success: what a failed expectation prints.
inline std::string ReplyOutcome(const codec::DecodedEnvelope& reply) {
  if (reply.kind == codec::EnvelopeKind::kInvalid) return "no reply";
  return reply.kind == codec::EnvelopeKind::kError ? reply.error.code + ": " + reply.error.message
                                                   : "ok";
}

// One request the desktop client relays.
struct RelayedCall {
  std::string method;
  std::optional<codec::TypedValue> arguments;
};

class ServiceInNamespace {
 public:
  explicit ServiceInNamespace(std::string namespace_name) : namespace_(std::move(namespace_name)) {}
  // Whatever is still registered is stopped and removed, also when the test failed; the service
  // withdraws its own rules as it stops, in its namespace.
  ~ServiceInNamespace() {
    service_.reset();
    manager_.reset();
    if (staged_) UninstallService(root_.paths());
  }
  ServiceInNamespace(const ServiceInNamespace&) = delete;
  ServiceInNamespace& operator=(const ServiceInNamespace&) = delete;

  const platform::TempRoot& root() const { return root_; }
  const std::string& namespace_name() const { return namespace_; }
  // Who signed the installed programs, whose authority the machine trusts.
  const integrity::test_signing::TestSigner& signer() const { return signer_; }

  // Stages and signs the programs, installs the service and waits until it runs in the namespace
  // (checked: nothing is asked of a service that could put its rules on the machine's network).
  ::testing::AssertionResult Install() {
    if (auto staged = StageInstallFolder(root_, folder_, service_program_, client_); !staged) {
      return staged;
    }
    staged_ = true;
    signer_.InstallAnchor(root_.paths());
    for (const std::filesystem::path& program : {service_program_, client_}) {
      if (const std::string error = signer_.Sign(program); !error.empty()) {
        return ::testing::AssertionFailure() << "signing: " << error;
      }
    }
    return Start("--kivovpn-install-service");
  }

  // Starts the installed service again after it stopped or was killed.
  ::testing::AssertionResult Restart() {
    service_.reset();
    return Start("--kivovpn-install-service");
  }

  ::testing::AssertionResult Uninstall() {
    service_.reset();
    const ProgramRun run = Execute(service_program_, "--kivovpn-uninstall-service");
    if (run.code != platform::kErrorSuccess) {
      return ::testing::AssertionFailure() << "uninstall: " << run.code.value_or(~0u);
    }
    return ::testing::AssertionSuccess();
  }

  // Stops the service through the service manager and waits until it reports itself stopped, with
  // both exit codes zero.
  ::testing::AssertionResult Stop() const {
    if (const uint32_t sent = service_->Control(platform::kServiceControlStop);
        sent != platform::kErrorSuccess) {
      return ::testing::AssertionFailure() << "stop: " << sent;
    }
    platform::ServiceStatus stopped;
    if (const uint32_t waited = platform::WaitForServiceState(*service_, platform::kServiceStopped,
                                                              kStateTimeoutMs, &stopped);
        waited != platform::kErrorSuccess) {
      return ::testing::AssertionFailure() << "not stopped: " << waited;
    }
    if (stopped.win32_exit_code != platform::kErrorSuccess ||
        stopped.service_specific_exit_code != platform::kErrorSuccess) {
      return ::testing::AssertionFailure() << "exit codes " << stopped.win32_exit_code << ", "
                                           << stopped.service_specific_exit_code;
    }
    return ::testing::AssertionSuccess();
  }

  // The running service's handle (query, control) and its process.
  platform::ServiceHandle* service() const { return service_.get(); }
  uint32_t process_id() const { return running_.process_id; }

  // A shell command run in the namespace.
  std::string InNamespace(const std::string& command) const {
    return "exec nsenter --net='/run/netns/" + namespace_ + "' " + command;
  }

  ProgramRun Execute(const std::filesystem::path& program, const std::string& arguments) const {
    return RunCommand(InNamespace("env KIVOVPN_ROOT='" + root_.path().string() + "' '" +
                                  program.string() + "' " + arguments));
  }

  // Each request on its own connection through the desktop client; the replies in order (fewer
  // when the client stopped early, which fails the test).
  std::vector<codec::DecodedEnvelope> Relay(const std::vector<RelayedCall>& calls) const {
    std::vector<std::string> lines;
    return RelayAs("relay", calls, lines);
  }

  // As Relay, with the microseconds of each exchange as the client measured them, from opening
  // its connection to the reply's acknowledgement.
  struct TimedReplies {
    std::vector<codec::DecodedEnvelope> replies;
    std::vector<int64_t> micros;
  };
  TimedReplies TimedRelay(const std::vector<RelayedCall>& calls) const {
    std::vector<std::string> lines;
    TimedReplies timed{RelayAs("time", calls, lines), {}};
    // The client's first line is its pid; a line that is no number is its failure.
    for (size_t i = 1; i < lines.size(); ++i) {
      int64_t micros = 0;
      const char* end = lines[i].data() + lines[i].size();
      if (std::from_chars(lines[i].data(), end, micros).ptr == end) timed.micros.push_back(micros);
    }
    return timed;
  }

  // Relays the requests and expects each to succeed; the replies.
  std::vector<codec::DecodedEnvelope> Succeed(const std::vector<RelayedCall>& calls) const {
    std::vector<codec::DecodedEnvelope> replies = Relay(calls);
    EXPECT_EQ(replies.size(), calls.size());
    for (size_t i = 0; i < replies.size() && i < calls.size(); ++i) {
      EXPECT_EQ(replies[i].kind, codec::EnvelopeKind::kSuccess)
          << calls[i].method << ": " << ReplyOutcome(replies[i]);
    }
    return replies;
  }

  // One request expected to succeed; its value.
  codec::TypedValue Ask(const std::string& method,
                        std::optional<codec::TypedValue> arguments = std::nullopt) const {
    const codec::DecodedEnvelope reply = Call(method, std::move(arguments));
    EXPECT_EQ(reply.kind, codec::EnvelopeKind::kSuccess) << method << ": " << ReplyOutcome(reply);
    return reply.result;
  }

  // One request; its reply (kInvalid when none came).
  codec::DecodedEnvelope Call(std::string method,
                              std::optional<codec::TypedValue> arguments = std::nullopt) const {
    std::vector<codec::DecodedEnvelope> replies =
        Relay({{std::move(method), std::move(arguments)}});
    return replies.size() == 1 ? std::move(replies[0]) : codec::DecodedEnvelope{};
  }

  // The namespace's own identity as a process inside it reads it.
  std::string NamespaceLink() const {
    const ProgramRun run = RunCommand(InNamespace("readlink /proc/self/ns/net"));
    return run.code == platform::kErrorSuccess && run.lines.size() == 1 ? run.lines[0] : "";
  }

  // The output lines of an nft command run in the namespace.
  std::vector<std::string> Nft(const std::string& arguments) const {
    const ProgramRun run = RunCommand(InNamespace("nft " + arguments));
    EXPECT_EQ(run.code, platform::kErrorSuccess) << arguments;
    return run.lines;
  }

  // Takes the installed restart rules away, as a machine going down restarts nothing: they would
  // bring the service back a second after a kill, amid what a test wants found without it.
  ::testing::AssertionResult DropRestartRules() const {
    std::unique_ptr<platform::ServiceHandle> config;
    if (manager_->OpenService(kServiceName, platform::kServiceChangeConfig, config) !=
            platform::kErrorSuccess ||
        !config) {
      return ::testing::AssertionFailure() << "cannot open the service's configuration";
    }
    platform::ServiceConfigChange change;
    change.failure_actions = platform::ServiceFailureActions{};
    if (config->ChangeConfig(change) != platform::kErrorSuccess) {
      return ::testing::AssertionFailure() << "cannot take the restart rules away";
    }
    return ::testing::AssertionSuccess();
  }

  // kill -9 of the service process: the manager sees it stopped, and the persistent table of its
  // rules outlives it.
  ::testing::AssertionResult KillKeepingRules() const {
    if (::kill(static_cast<pid_t>(running_.process_id), SIGKILL) != 0) {
      return ::testing::AssertionFailure() << "cannot kill the service";
    }
    if (platform::WaitForServiceState(*service(), platform::kServiceStopped, kStateTimeoutMs) !=
        platform::kErrorSuccess) {
      return ::testing::AssertionFailure() << "the killed service is not reported stopped";
    }
    const std::vector<std::string> tables = OurTables();
    if (std::find(tables.begin(), tables.end(), "table inet kivovpn") == tables.end()) {
      return ::testing::AssertionFailure() << "the persistent rules went with the process";
    }
    return ::testing::AssertionSuccess();
  }

  // Sorted: the kernel lists tables as they were made, which the tests need not know.
  std::vector<std::string> OurTables() const {
    std::vector<std::string> ours;
    for (const std::string& line : Nft("list tables")) {
      if (line.find("kivovpn") != std::string::npos) ours.push_back(line);
    }
    std::sort(ours.begin(), ours.end());
    return ours;
  }

  // What the running service keeps of ours while it holds no protection, as OurTables() lists
  // them: its guard table and its own process's table, which live as long as its process.
  std::vector<std::string> TablesAtRest() const {
    return {"table inet kivovpn_guard",
            "table inet kivovpn_process_" + std::to_string(process_id())};
  }

  // The policy's rules in the tables the service keeps at rest: none once it holds no protection.
  // The guard's hooked chains always hold their mark accepts and jumps, which are no policy.
  std::vector<std::string> PolicyRulesAtRest() const {
    std::vector<std::string> rules =
        RuleLines("inet kivovpn_process_" + std::to_string(process_id()));
    for (const char* chain : {"inbound_rules", "outbound_rules", "forward_rules"}) {
      for (std::string& line : StatementLines(Nft(std::string("list chain inet kivovpn_guard ") +
                                                  chain))) {
        rules.push_back(std::move(line));
      }
    }
    return rules;
  }

  // The statements of a table's rules: every line that is not the table's or a chain's frame.
  std::vector<std::string> RuleLines(const std::string& table) const {
    return StatementLines(Nft("list table " + table));
  }

  static std::vector<std::string> StatementLines(const std::vector<std::string>& listing) {
    constexpr std::string_view kFrame[] = {"table ", "flags ", "chain ", "type ", "}"};
    std::vector<std::string> rules;
    for (const std::string& line : listing) {
      const std::string_view text =
          std::string_view(line).substr(std::min(line.size(), line.find_first_not_of(" \t")));
      if (text.empty()) continue;
      if (std::none_of(std::begin(kFrame), std::end(kFrame),
                       [&](std::string_view frame) { return text.starts_with(frame); })) {
        rules.push_back(line);
      }
    }
    return rules;
  }

  // The namespace's routes and policy rules, every table, both families; without the link-local
  // lines, which come and go with the links' own address configuration.
  std::string Routing() const {
    std::string kept;
    for (const char* command : {"ip -4 route show table all", "ip -6 route show table all",
                                "ip -4 rule show", "ip -6 rule show"}) {
      const ProgramRun run = RunCommand(InNamespace(command));
      EXPECT_EQ(run.code, platform::kErrorSuccess) << command;
      for (const std::string& line : run.lines) {
        if (line.find("fe80:") == std::string::npos) kept.append(line).append("\n");
      }
    }
    return kept;
  }

  // The machine root's resolver file, which the DNS policy of a session replaces; none when there
  // is none.
  std::optional<std::string> Resolver() const {
    std::ifstream in(platform::ResolverConfiguration(root_.paths()).FilePath());
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The lines of every native diagnostic log of the machine root that hold the fragment, e.g.
  // "event=connection_attempt_snapshot".
  std::vector<std::string> NativeLogLines(std::string_view fragment) const {
    std::vector<std::string> lines;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(root_.path(), error)) {
      if (entry.path().filename() != "native_diagnostic.log") continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        if (line.find(fragment) != std::string::npos) lines.push_back(line);
      }
    }
    return lines;
  }

  // Polls, within a bound, until no table of ours is left: the service's own table goes with its
  // process, which ends a moment after it reported itself stopped.
  bool WaitUntilNoTableOfOurs() const {
    constexpr int kPolls = 500;
    for (int poll = 0; poll < kPolls; ++poll) {
      if (OurTables().empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  // The client in the given part relays the calls; its output lines in `lines`.
  std::vector<codec::DecodedEnvelope> RelayAs(const char* part,
                                              const std::vector<RelayedCall>& calls,
                                              std::vector<std::string>& lines) const {
    const std::filesystem::path requests = root_.path() / "requests";
    const std::filesystem::path replies = root_.path() / "replies";
    {
      std::ofstream out(requests, std::ios::binary | std::ios::trunc);
      for (const RelayedCall& call : calls) {
        std::vector<uint8_t> record;
        const std::vector<uint8_t> body =
            codec::MethodCallCodec().EncodeMethodCall(call.method, call.arguments);
        platform::AppendLe32(record, static_cast<uint32_t>(body.size()));
        record.insert(record.end(), body.begin(), body.end());
        out.write(reinterpret_cast<const char*>(record.data()),
                  static_cast<std::streamsize>(record.size()));
      }
    }
    const ProgramRun client = Execute(
        client_, std::string(part) + " '" + requests.string() + "' '" + replies.string() + "'");
    EXPECT_EQ(client.code, platform::kErrorSuccess) << ::testing::PrintToString(client.lines);
    lines = client.lines;

    std::ifstream in(replies, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    std::vector<codec::DecodedEnvelope> decoded;
    for (size_t offset = 0; offset + 4 <= bytes.size();) {
      const uint32_t size = platform::LoadLe32(bytes, offset);
      offset += 4;
      if (size > bytes.size() - offset) break;
      decoded.push_back(codec::MethodCallCodec().DecodeEnvelope(
          std::span<const uint8_t>(bytes).subspan(offset, size)));
      offset += size;
    }
    return decoded;
  }

  ::testing::AssertionResult Start(const std::string& mode) {
    if (const ProgramRun run = Execute(service_program_, mode);
        run.code != platform::kErrorSuccess) {
      return ::testing::AssertionFailure() << mode << ": " << run.code.value_or(~0u);
    }
    if (!manager_ && platform::ServiceManager::Open(root_.paths(), platform::kScManagerAllAccess,
                                                    manager_) != platform::kErrorSuccess) {
      return ::testing::AssertionFailure() << "no service manager";
    }
    service_ = OpenRunningService(*manager_, kQueryAndControl, &running_);
    if (!service_) return ::testing::AssertionFailure() << "the service does not run";
    const std::string own = NamespaceLink();
    std::error_code error;
    const std::string service_namespace =
        std::filesystem::read_symlink("/proc/" + std::to_string(running_.process_id) + "/ns/net",
                                      error)
            .string();
    if (own.empty() || own == std::filesystem::read_symlink("/proc/self/ns/net").string() ||
        service_namespace != own) {
      return ::testing::AssertionFailure() << "the service runs outside its namespace";
    }
    return ::testing::AssertionSuccess();
  }

  const std::string namespace_;
  platform::TempRoot root_;
  std::filesystem::path folder_ = root_.paths().ProgramFiles() / "KivoVPN";
  std::filesystem::path service_program_ = folder_ / "kivovpn-service";
  std::filesystem::path client_ = folder_ / "kivovpn_windows";
  integrity::test_signing::TestSigner signer_{root_.path() / "signing", "KivoVPN Test"};
  bool staged_ = false;
  std::unique_ptr<platform::ServiceManager> manager_;
  std::unique_ptr<platform::ServiceHandle> service_;
  platform::ServiceStatus running_;
};

}  // namespace kivovpn::host::testing
