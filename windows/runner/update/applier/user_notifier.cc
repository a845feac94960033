/*
 * Tells the user about a failed swap in two ways: a line on standard error, then a notify-send
 * child process if a session bus seems to be there. The child is polled up to a deadline and then
 * killed, so a hanging notification can't hold up the caller for long. Failures to notify are
 * swallowed, as the standard error line is already written.
 */
#include "windows/runner/update/applier/user_notifier.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

extern char** environ;

namespace kivovpn::update {
namespace {

constexpr auto kNotificationDeadline = std::chrono::seconds(2);

bool HasSessionBus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // A variable that is set but empty counts as unset, and the per-user socket is tried next.
  if (address != nullptr && address[0] != '\0') return true;
  std::error_code error;
  // The error_code overload doesn't throw; a failed lookup reads as no bus.
  return std::filesystem::exists("/run/user/" + std::to_string(::getuid()) + "/bus", error);
}

void Notify(const std::string& title, const std::string& text) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opened for reading and writing, so the same call serves input and both outputs.
  for (int stream = 0; stream <= 2; ++stream) {
    posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", O_RDWR, 0);
  }
  std::string program = "notify-send";
  char* argv[] = {program.data(), const_cast<char*>(title.c_str()), const_cast<char*>(text.c_str()),
                  nullptr};
  pid_t pid = -1;
  const int started = ::posix_spawnp(&pid, "notify-send", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // No child exists here, for instance when notify-send isn't installed, so there is nothing to
  // wait for.
  if (started != 0) return;
  const auto deadline = std::chrono::steady_clock::now() + kNotificationDeadline;
  // Zero means still running; the pid or -1 ends the loop.
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      // The blocking wait after the kill reaps the child, which would otherwise stay a zombie.
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class SystemNotifier final : public UserNotifier {
 public:
  void Show(std::string_view title, std::string_view text) override {
    // A string_view need not end in a NUL, which both the format and the argument list rely on.
    const std::string title_text(title);
    const std::string body(text);
    std::fprintf(stderr, "%s: %s\n", title_text.c_str(), body.c_str());
    if (HasSessionBus()) Notify(title_text, body);
  }
};

}  // namespace

std::string SwapFailureText(uint32_t error) {
  return "The portable update could not be applied. Your previous version remains in its original "
         "folder or in the recovery backup.\n\nReference: update_portable_replace_failed\nWindows "
         "error: " +
         std::to_string(error);
}

UserNotifier& SystemUserNotifier() {
  static SystemNotifier notifier;
  return notifier;
}

}  // namespace kivovpn::update
