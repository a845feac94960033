// The real desktop client driven from another process as a person would: started in the client's
// namespace with its read-only probe, its controls found by object name through that probe, and
// clicked and typed into through the X server (xdotool). Screenshots are the window's own frames.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kivovpn::demo::testing {

// One named object as the window shows it: its rectangle in screen coordinates.
struct ShownItem {
  bool visible = false;
  bool enabled = false;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::string text;
  std::string accessible_name;
};

struct WindowStart {
  std::filesystem::path program;
  std::string network_namespace;
  std::filesystem::path root;
  // A folder of the test's own (0700) for the probe's socket and the program's log.
  std::filesystem::path private_folder;
  // KEY=value entries besides the ones every start has (language, for one).
  std::vector<std::string> environment;
};

class WindowDriver {
 public:
  // Starts the program and waits for its probe; null with the reason when either fails.
  static std::unique_ptr<WindowDriver> Start(const WindowStart& start, std::string& reason);
  // Ends the program if it still runs.
  ~WindowDriver();
  WindowDriver(const WindowDriver&) = delete;
  WindowDriver& operator=(const WindowDriver&) = delete;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& log() const { return log_; }
  std::chrono::steady_clock::time_point started() const { return started_; }

  // Every object so named (empty when none or the probe did not answer).
  std::vector<ShownItem> Find(const std::string& name);
  // The first visible one so named.
  std::optional<ShownItem> Visible(const std::string& name);
  // Waits until `holds` is true of the first visible object so named; its last look otherwise.
  std::optional<ShownItem> WaitFor(const std::string& name,
                                   const std::function<bool(const ShownItem&)>& holds,
                                   std::chrono::milliseconds timeout);
  std::optional<ShownItem> WaitVisible(const std::string& name, std::chrono::milliseconds timeout) {
    return WaitFor(
        name, [](const ShownItem&) { return true; }, timeout);
  }

  // Clicks the middle of the visible, enabled object so named; false when none comes in time.
  // `clicking` runs at the moment of the click, once the object stood still: the moment a timed
  // action starts.
  bool Click(const std::string& name,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(10000),
             const std::function<void()>& clicking = {});
  // Types into whatever holds the keyboard focus.
  bool Type(const std::string& text);
  // The window as drawn now, written as PNG.
  bool Screenshot(const std::filesystem::path& file);

  // The process time (seconds since its start, as its log's lines carry it) of the first line of
  // `category` that ends with `message`; none when it did not come in time.
  std::optional<double> WaitForLogLine(const std::string& category, const std::string& message,
                                       std::chrono::milliseconds timeout);
  // The program's resident memory now, in MiB; none once it ended.
  std::optional<double> ResidentMiB();

  // Waits for the program to end by itself; true when it did.
  bool WaitForExit(std::chrono::milliseconds timeout);
  bool running();

 private:
  WindowDriver() = default;
  std::optional<nlohmann::json> Ask(const nlohmann::json& request);

  pid_t pid_ = -1;
  int socket_ = -1;
  std::string pending_;
  std::filesystem::path log_;
  std::chrono::steady_clock::time_point started_;
};

// Runs xdotool with these arguments on the test's display; true when it succeeded.
bool RunXdotool(const std::vector<std::string>& arguments);

}  // namespace kivovpn::demo::testing
