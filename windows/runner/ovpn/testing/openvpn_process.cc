#include "windows/runner/ovpn/testing/openvpn_process.h"

#include <fstream>
#include <iterator>
#include <thread>

#include "windows/runner/platform/network/testing/file_change_watch.h"

namespace kivovpn::ovpn::testing {
namespace {

// Without a watch on the log's folder, how often the log is read again; with one, how often at
// least, for a writer that ended.
constexpr std::chrono::milliseconds kLogPollInterval{20};
constexpr std::chrono::milliseconds kLogWatchInterval{200};
constexpr size_t kLogTailInError = 2000;

uintmax_t FileSize(const std::filesystem::path& path) {
  std::error_code missing;
  const auto size = std::filesystem::file_size(path, missing);
  return missing ? 0 : size;
}

std::string Tail(const std::string& text) {
  return text.size() <= kLogTailInError ? text : text.substr(text.size() - kLogTailInError);
}

}  // namespace

std::string ReadFileFrom(const std::filesystem::path& path, uintmax_t offset) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(static_cast<std::streamoff>(offset));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WaitForLogText(const std::filesystem::path& log, uintmax_t offset, std::string_view fragment,
                    std::chrono::milliseconds timeout, const std::function<bool()>& running,
                    std::string& error) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The line is seen when it is written, which is when a connect time ends.
  uint32_t watch_error = 0;
  const auto watch = platform::FileChangeWatch::Create(log.parent_path(), watch_error);
  for (;;) {
    // Checked before reading, so lines written just before an exit still count.
    const bool alive = running();
    const std::string text = ReadFileFrom(log, offset);
    if (text.find(fragment) != std::string::npos) return true;
    if (!alive) {
      error = "ended before logging \"" + std::string(fragment) + "\":\n" + Tail(text);
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      error = "\"" + std::string(fragment) + "\" not logged in time:\n" + Tail(text);
      return false;
    }
    if (watch) {
      watch->Wait(kLogWatchInterval);
    } else {
      std::this_thread::sleep_for(kLogPollInterval);
    }
  }
}

std::unique_ptr<OpenVpnProcess> OpenVpnProcess::Start(const std::string& namespace_name,
                                                      const std::filesystem::path& config,
                                                      const std::filesystem::path& log,
                                                      const std::vector<std::string>& extra_arguments,
                                                      std::string& error) {
  const uintmax_t log_start = FileSize(log);
  // openvpn writes to the log file once it has read its options; anything before that (a bad
  // option) goes to standard error, which lands in the same file.
  std::vector<std::string> argv{"ip",       "netns",         "exec",      namespace_name,
                                "openvpn",  "--config",      config.string(), "--log-append",
                                log.string()};
  argv.insert(argv.end(), extra_arguments.begin(), extra_arguments.end());
  uint32_t code = 0;
  auto process = platform::LabProcess::Start(argv, log, code);
  if (!process) {
    error = "cannot start openvpn in " + namespace_name + " (error " + std::to_string(code) + ")";
    return nullptr;
  }
  return std::unique_ptr<OpenVpnProcess>(new OpenVpnProcess(std::move(process), log, log_start));
}

std::string OpenVpnProcess::Log() const { return ReadFileFrom(log_, log_start_); }

bool OpenVpnProcess::WaitForLog(std::string_view fragment, std::chrono::milliseconds timeout,
                                std::string& error) const {
  return WaitForLogText(log_, log_start_, fragment, timeout,
                        [this] { return process_->IsRunning(); }, error);
}

void OpenVpnProcess::Stop(std::chrono::milliseconds grace) { process_->Stop(grace); }

}  // namespace kivovpn::ovpn::testing
