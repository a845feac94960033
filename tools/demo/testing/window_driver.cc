/*
 * Starts a client program in a network namespace, connects to its probe's Unix socket and drives
 * it. What the window shows is read by sending one JSON line over the socket and waiting for one
 * back; clicks and keys go through separate xdotool processes instead, and timed messages are read
 * from the program's log file. Click rests on WaitFor, which polls Visible, which filters Find.
 * The process id is shared state: running() collects the ended child and clears the id, so code
 * that signals the process or reads its /proc entry calls running() first.
 */
#include "tools/demo/testing/window_driver.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

// POSIX leaves this declaration to the program.
extern char** environ;

namespace kivovpn::demo::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kProbeWait = 60s;
// For a whole answer, however many reads it takes.
constexpr auto kAnswerWait = 10s;

// Starts `argv` in a session of its own with its output (both streams) in `log`.
pid_t Spawn(const std::vector<std::string>& argv, const fs::path& log,
            const std::vector<std::string>& environment) {
  // Both arrays hold pointers into the caller's strings, with the closing null that exec needs.
  // The strings must stay unchanged until the spawn call returns.
  std::vector<char*> arguments;
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  std::vector<char*> variables;
  for (const std::string& entry : environment)
    variables.push_back(const_cast<char*>(entry.c_str()));
  variables.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (log.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  // File actions run in the order they were added, so stream 1 is already open here. Stream 2 then
  // shares its file offset, and neither stream overwrites the other's output.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The leader of a new session also leads a process group with its own pid as the id, which is
  // what lets the destructor signal the group.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  if (posix_spawnp(&pid, arguments[0], &actions, &attributes, arguments.data(), variables.data()) !=
      0) {
    pid = -1;
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::vector<std::string> OwnEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

// EVP_DecodeBlock gives three bytes for every four characters and counts the padding as zero
// bytes, which are cut off here: "TQ==" decodes to 3 bytes, less 2 for the padding, leaving the
// single byte "M".
std::optional<std::string> DecodeBase64(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (decoded < 0) return std::nullopt;
  size_t padding = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++padding;
  out.resize(static_cast<size_t>(decoded) - padding);
  return out;
}

ShownItem ItemOf(const nlohmann::json& object) {
  ShownItem item;
  item.visible = object.value("visible", false);
  item.enabled = object.value("enabled", false);
  item.x = object.value("x", 0.0);
  item.y = object.value("y", 0.0);
  item.width = object.value("width", 0.0);
  item.height = object.value("height", 0.0);
  item.text = object.value("text", "");
  item.accessible_name = object.value("accessibleName", "");
  return item;
}

}  // namespace

// Blocks until xdotool has ended, so input calls made one after another keep their order. An end
// by a signal counts as failure, like a nonzero exit code.
bool RunXdotool(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const pid_t pid = Spawn(argv, {}, OwnEnvironment());
  if (pid < 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::unique_ptr<WindowDriver> WindowDriver::Start(const WindowStart& start, std::string& reason) {
  std::unique_ptr<WindowDriver> driver(new WindowDriver());
  // The client serves its probe only in a folder of its user with mode 0700, and runs as ours.
  std::error_code mode_error;
  // Replaces the mode rather than adding to it, so group and other bits go. A folder that does not
  // exist fails here, before anything is started.
  fs::permissions(start.private_folder, fs::perms::owner_all, fs::perm_options::replace,
                  mode_error);
  if (mode_error) {
    reason = "cannot make the probe's folder 0700: " + mode_error.message();
    return nullptr;
  }
  const fs::path socket_path = start.private_folder / "probe.socket";
  driver->log_ = start.private_folder / "client.log";
  // nsenter and env each replace themselves with the next command, so the spawned pid ends up as
  // the client's own, the one ResidentMiB reads. With env -i the client sees just the variables
  // listed from here on, not those of the test.
  std::vector<std::string> argv{
      "nsenter", "--net=/run/netns/" + start.network_namespace, "env", "-i", "PATH=/usr/bin:/bin",
      "KIVOVPN_ROOT=" + start.root.string(), "XDG_CONFIG_HOME=" + (start.root / "config").string(),
      "QT_QPA_PLATFORM=xcb", "QT_QUICK_BACKEND=software",
      // Qt's own allocations kept to the end are not this test's matter.
      "LSAN_OPTIONS=detect_leaks=0", "QT_MESSAGE_PATTERN=%{category}|%{time process}|%{message}",
      std::string("KIVOVPN_UI_PROBE=") + socket_path.string()};
  for (const char* passed : {"DISPLAY", "XAUTHORITY"}) {
    if (const char* value = std::getenv(passed)) argv.push_back(std::string(passed) + "=" + value);
  }
  // Put after the fixed entries because env applies assignments in order: a caller's entry with
  // the same key wins. The program must come last, as env runs the first word that is not an
  // assignment.
  argv.insert(argv.end(), start.environment.begin(), start.environment.end());
  argv.push_back(start.program.string());
  // Taken before the spawn, so times measured from it include nsenter's and env's own start.
  driver->started_ = Clock::now();
  driver->pid_ = Spawn(argv, driver->log_, OwnEnvironment());
  if (driver->pid_ < 0) {
    reason = "cannot start nsenter";
    return nullptr;
  }
  const auto deadline = Clock::now() + kProbeWait;
  while (Clock::now() < deadline) {
    // From here a return without the driver destroys it, and its destructor ends whatever still
    // runs.
    if (!driver->running()) {
      reason = "the program ended before its probe answered; see " + driver->log_.string();
      return nullptr;
    }
    if (fs::exists(socket_path)) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        driver->socket_ = fd;
        return driver;
      }
      // The socket's file can exist before anyone listens on it. A refused attempt gives up its
      // descriptor, and the next round tries with a new one.
      if (fd >= 0) ::close(fd);
    }
    std::this_thread::sleep_for(50ms);
  }
  reason = "the probe never answered; see " + driver->log_.string();
  return nullptr;
}

// Asks with SIGTERM, and after 10 s forces the end with SIGKILL. The negative pid addresses the
// whole process group. The running() check has to come first: once the child is collected pid_ is
// -1, and its negation would name process 1.
WindowDriver::~WindowDriver() {
  if (socket_ >= 0) ::close(socket_);
  if (running()) {
    ::kill(-pid_, SIGTERM);
    if (!WaitForExit(10s)) {
      ::kill(-pid_, SIGKILL);
      WaitForExit(10s);
    }
  }
}

bool WindowDriver::running() {
  if (pid_ < 0) return false;
  int status = 0;
  // WNOHANG returns 0 at once while the child runs. When it has ended, this call collects it and
  // the system may reuse the number, so pid_ is cleared and later calls answer false without
  // asking again.
  const pid_t ended = waitpid(pid_, &status, WNOHANG);
  if (ended == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

bool WindowDriver::WaitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::optional<nlohmann::json> WindowDriver::Ask(const nlohmann::json& request) {
  if (socket_ < 0) return std::nullopt;
  const std::string line = request.dump() + "\n";
  // MSG_NOSIGNAL turns a connection closed by the client into a failed send; SIGPIPE would end the
  // test process.
  if (::send(socket_, line.data(), line.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(line.size())) {
    return std::nullopt;
  }
  const auto deadline = Clock::now() + kAnswerWait;
  // An earlier read may have brought more than one line, so what is left in `pending_` is looked
  // at before waiting for the socket.
  size_t end = pending_.find('\n');
  while (end == std::string::npos) {
    // Worked out anew for each read, so an answer that comes in pieces does not extend the
    // deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd polled{socket_, POLLIN, 0};
    if (::poll(&polled, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    char buffer[65536];
    const ssize_t got = ::recv(socket_, buffer, sizeof buffer, 0);
    if (got <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<size_t>(got));
    end = pending_.find('\n');
  }
  const std::string answer = pending_.substr(0, end);
  pending_.erase(0, end + 1);
  // With exceptions turned off, text that is not JSON gives a discarded value, which is no object
  // and so ends as none.
  nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

std::vector<ShownItem> WindowDriver::Find(const std::string& name) {
  std::vector<ShownItem> items;
  const std::optional<nlohmann::json> answer = Ask({{"find", name}});
  if (!answer || !answer->contains("items")) return items;
  for (const nlohmann::json& object : (*answer)["items"]) items.push_back(ItemOf(object));
  return items;
}

std::optional<ShownItem> WindowDriver::Visible(const std::string& name) {
  for (const ShownItem& item : Find(name)) {
    // An object can be marked visible and still have no area; such a one has no middle to click
    // and is passed over.
    if (item.visible && item.width > 0 && item.height > 0) return item;
  }
  return std::nullopt;
}

std::optional<ShownItem> WindowDriver::WaitFor(const std::string& name,
                                               const std::function<bool(const ShownItem&)>& holds,
                                               std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::optional<ShownItem> last;
  for (;;) {
    last = Visible(name);
    if (last && holds(*last)) return last;
    // Checked after the look, so a timeout of zero still looks once.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

bool WindowDriver::Click(const std::string& name, std::chrono::milliseconds timeout,
                         const std::function<void()>& clicking) {
  // Clicked once it stood still for a while: a page or dialog in its transition moves its
  // controls, and an animation may hold still for a frame or two as it starts.
  constexpr int kStillReadings = 4;
  const auto deadline = Clock::now() + timeout;
  std::optional<ShownItem> before;
  int still = 0;
  // The first reading has nothing to compare with, so at least five are needed, the last four each
  // equal to the one before. Any move or change of size sets the count back to 0.
  while (still < kStillReadings) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero()));
    const std::optional<ShownItem> now = WaitFor(
        name, [](const ShownItem& shown) { return shown.enabled; }, left);
    if (!now) return false;
    const bool same = before && before->x == now->x && before->y == now->y &&
                      before->width == now->width && before->height == now->height;
    still = same ? still + 1 : 0;
    before = now;
    std::this_thread::sleep_for(80ms);
  }
  const int x = static_cast<int>(before->x + before->width / 2);
  const int y = static_cast<int>(before->y + before->height / 2);
  // Runs before xdotool is started, so a time taken in it includes the pointer's move.
  if (clicking) clicking();
  return RunXdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
}

std::optional<double> WindowDriver::WaitForLogLine(const std::string& category,
                                                   const std::string& message,
                                                   std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const std::string start = category + "|";
  for (;;) {
    // Opened and read from the top on every pass, so a line logged before the call is found too.
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      // Lines have the form category|time|message, as QT_MESSAGE_PATTERN sets it. For category
      // "ui" and message "shown", "ui|1.250|page shown" matches by its start and its end and gives
      // 1.25.
      if (line.rfind(start, 0) != 0 || line.size() < message.size() ||
          line.compare(line.size() - message.size(), message.size(), message) != 0) {
        continue;
      }
      const size_t time_end = line.find('|', start.size());
      if (time_end == std::string::npos) continue;
      return std::strtod(line.substr(start.size(), time_end - start.size()).c_str(), nullptr);
    }
    // Comes after the scan, so the log of a program that has already ended is still read once.
    if (Clock::now() >= deadline || !running()) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

std::optional<double> WindowDriver::ResidentMiB() {
  if (!running()) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The kernel gives this figure in kB after the six characters of "VmRSS:"; 204800 kB gives 200
    // MiB.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024;
  }
  return std::nullopt;
}

bool WindowDriver::Type(const std::string& text) {
  // The "--" keeps a text that starts with a dash from being read as an option.
  return RunXdotool({"type", "--delay", "15", "--", text});
}

bool WindowDriver::Screenshot(const fs::path& file) {
  const std::optional<nlohmann::json> answer = Ask({{"grab", true}});
  if (!answer) return false;
  const std::optional<std::string> png = DecodeBase64(answer->value("png", ""));
  if (!png || png->empty()) return false;
  // The unnamed stream is closed at the end of this statement, so the size compared next is that
  // of the fully written file.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << *png;
  return fs::file_size(file) == png->size();
}

}  // namespace kivovpn::demo::testing
