// A scripted machine for the broker connection's decision rules: the installation mode, the
// service's state, how each pipe opening ends, the starts and installs it is asked for, and a
// clock that only the connection's pauses move.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "windows/runner/client/broker/broker_environment.h"
#include "windows/runner/common/broker_pipe/broker_frames.h"
#include "windows/runner/platform/core/fakes/clock_fake.h"
#include "windows/runner/platform/core/secret_bytes.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::client::broker {

// The 12-byte header and the body, as a broker writes its reply.
inline platform::SecretBytes Frame(std::span<const uint8_t> body) {
  platform::SecretBytes frame;
  for (const uint32_t word :
       {broker_pipe::BrokerFrameHeader::kMagic, broker_pipe::BrokerFrameHeader::kVersion,
        static_cast<uint32_t>(body.size())}) {
    for (int shift = 0; shift < 32; shift += 8)
      frame.push_back(static_cast<uint8_t>(word >> shift));
  }
  frame.append(body);
  return frame;
}

// What the connection wrote and with which deadlines, over every pipe it opened.
struct PipeTraffic {
  platform::SecretBytes written;
  std::vector<uint64_t> deadlines;
};

// One connection: reads the scripted bytes, then the scripted error; keeps what it is sent.
class FakePipe final : public platform::PipeEnd {
 public:
  FakePipe(platform::SecretBytes incoming, uint32_t read_error, PipeTraffic& traffic)
      : incoming_(std::move(incoming)), read_error_(read_error), traffic_(traffic) {}
  uint32_t Read(std::span<uint8_t> buffer, platform::WaitHandle, uint64_t deadline) override {
    traffic_.deadlines.push_back(deadline);
    if (buffer.size() > incoming_.size() - position_) return read_error_;
    std::copy_n(incoming_.begin() + position_, buffer.size(), buffer.begin());
    position_ += buffer.size();
    return platform::kErrorSuccess;
  }
  uint32_t Write(std::span<const uint8_t> buffer, platform::WaitHandle,
                 uint64_t deadline) override {
    traffic_.deadlines.push_back(deadline);
    traffic_.written.append(buffer);
    return platform::kErrorSuccess;
  }

 private:
  platform::SecretBytes incoming_;
  size_t position_ = 0;
  uint32_t read_error_;
  PipeTraffic& traffic_;
};

class FakeProcess final : public BrokerProcess {
 public:
  FakeProcess(uint32_t pid, std::shared_ptr<bool> ended, std::optional<uint32_t> exit_code)
      : pid_(pid), ended_(std::move(ended)), exit_code_(exit_code) {}
  uint32_t Pid() const override { return pid_; }
  bool HasEnded() const override { return *ended_; }
  std::optional<uint32_t> ExitCode() const override { return *ended_ ? exit_code_ : std::nullopt; }

 private:
  uint32_t pid_;
  std::shared_ptr<bool> ended_;
  std::optional<uint32_t> exit_code_;
};

// A start asked of the fake: how it ends, and the processes it made.
struct ScriptedStart {
  bool folder_refused = false;        // the install folder fails its check
  uint32_t error = 0;                 // non-zero: nothing starts (1223 for a declined prompt)
  std::optional<uint32_t> exit_code;  // the started process's, once it has ended
  int count = 0;
  std::shared_ptr<bool> ended = std::make_shared<bool>(false);
};

class FakeBrokerEnvironment final : public BrokerEnvironment {
 public:
  const platform::Clock& clock() const override { return clock_; }
  bool Pause(platform::WaitHandle abort, uint64_t ms) override {
    pauses.push_back(ms);
    clock_.Advance(ms);
    if (on_pause) on_pause(*this);
    return platform::IsSignaled(abort);
  }
  InstallationModeResult DetectInstallationMode() override { return mode; }
  BrokerServiceState QueryBrokerService(uint32_t& error) override {
    ++service_queries;
    error = service.known ? platform::kErrorSuccess : service_query_error;
    return service;
  }
  std::unique_ptr<platform::PipeEnd> OpenServicePipe(uint32_t service_pid,
                                                     uint32_t& error) override {
    ++service_opens;
    opened_for.push_back(service_pid);
    return Open(service_pipe_error, error);
  }
  std::unique_ptr<platform::PipeEnd> OpenStartedBrokerPipe(
      const BrokerProcess& broker, const std::filesystem::path& expected_image,
      uint32_t& error) override {
    ++broker_opens;
    opened_for.push_back(broker.Pid());
    broker_images.push_back(expected_image);
    return Open(broker_pipe_error, error);
  }
  bool IsUnsignedBuild() override { return unsigned_build; }
  std::unique_ptr<BrokerProcess> StartPrivilegedBroker(platform::WaitHandle shutdown,
                                                       bool& installation_refused,
                                                       uint32_t& error) override {
    if (!Prompted(shutdown, error)) return nullptr;
    return Start(privileged, kPrivilegedPid, installation_refused, error);
  }
  std::unique_ptr<BrokerProcess> InstallServiceElevated(platform::WaitHandle shutdown,
                                                        bool& installation_refused,
                                                        uint32_t& error) override {
    if (!Prompted(shutdown, error)) return nullptr;
    return Start(installer, kInstallerPid, installation_refused, error);
  }
  std::unique_ptr<BrokerProcess> BootstrapPortableRuntime(platform::WaitHandle,
                                                          std::filesystem::path& expected_image,
                                                          uint32_t& error) override {
    bool refused = false;
    auto broker = Start(portable, kPortablePid + portable.count, refused, error);
    if (broker) expected_image = kPortableImage;
    return broker;
  }
  void AppendNativeLogLine(std::string_view area, std::string_view event,
                           std::string_view code) override {
    log.push_back(std::string(area) + " " + std::string(event) + " " + std::string(code));
  }
  void WriteNativeLastError(std::string_view text) override { last_error = text; }

  static constexpr uint32_t kServicePid = 4100;
  static constexpr uint32_t kPrivilegedPid = 4200;
  static constexpr uint32_t kInstallerPid = 4300;
  static constexpr uint32_t kPortablePid = 4400;
  static inline const std::filesystem::path kPortableImage =
      "/opt/KivoVPN Runtime/1.0.0-ab/kivovpn-service";

  platform::FakeClock clock_{1'000'000};
  InstallationModeResult mode{InstallationMode::kInstalled, 0};
  BrokerServiceState service{.known = true, .process_id = kServicePid, .running = true};
  uint32_t service_query_error = platform::kErrorFailedServiceControllerConnect;
  uint32_t service_pipe_error = platform::kErrorSuccess;
  uint32_t broker_pipe_error = platform::kErrorSuccess;
  bool unsigned_build = false;
  ScriptedStart privileged, installer, portable;
  // What a pipe that opens answers: a frame with this body (nothing when empty), then this error.
  std::vector<uint8_t> reply_body{0, 1};  // success, true
  uint32_t read_error = platform::kErrorBrokenPipe;
  std::function<void(FakeBrokerEnvironment&)> on_pause;
  // The elevation prompt in front of the two elevated starts, when a test shows a real one: its
  // non-zero answer ends the start with that error.
  std::function<uint32_t(platform::WaitHandle shutdown)> prompt;

  int service_queries = 0, service_opens = 0, broker_opens = 0;
  std::vector<uint32_t> opened_for;
  std::vector<std::filesystem::path> broker_images;
  std::vector<uint64_t> pauses;
  std::vector<std::string> log;
  std::string last_error;
  PipeTraffic traffic;

 private:
  bool Prompted(platform::WaitHandle shutdown, uint32_t& error) {
    error = prompt ? prompt(shutdown) : platform::kErrorSuccess;
    return error == platform::kErrorSuccess;
  }
  std::unique_ptr<platform::PipeEnd> Open(uint32_t scripted, uint32_t& error) {
    error = scripted;
    if (scripted != platform::kErrorSuccess) return nullptr;
    return std::make_unique<FakePipe>(
        reply_body.empty() ? platform::SecretBytes() : Frame(reply_body), read_error, traffic);
  }
  std::unique_ptr<BrokerProcess> Start(ScriptedStart& start, uint32_t pid,
                                       bool& installation_refused, uint32_t& error) {
    ++start.count;
    if (start.folder_refused) {
      installation_refused = true;
      error = platform::kErrorBadConfiguration;
      return nullptr;
    }
    if (start.error != 0) {
      error = start.error;
      return nullptr;
    }
    start.ended = std::make_shared<bool>(false);
    return std::make_unique<FakeProcess>(pid, start.ended, start.exit_code);
  }
};

}  // namespace kivovpn::client::broker
