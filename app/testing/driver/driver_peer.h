// The test's end of the driver: it listens on a socket, takes the driver module's connection,
// sends commands and waits, within a deadline, for their replies and for the events the module
// reports. Waiting turns the Qt event loop, so the module may run in the same process.
#pragma once

#include <QLocalServer>
#include <QLocalSocket>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/testing/driver/typed_value_json.h"

namespace kivovpn::app::driver {

// Who may connect: this process's user only, or any user (a module run by another uid).
enum class DriverPeerAccess { kOwnUser, kAnyUser };

class DriverPeer {
 public:
  // Listens at `socket` (its folder exists); makes the process's QCoreApplication when there is
  // none yet.
  explicit DriverPeer(std::filesystem::path socket,
                      DriverPeerAccess access = DriverPeerAccess::kOwnUser);
  ~DriverPeer();
  DriverPeer(const DriverPeer&) = delete;
  DriverPeer& operator=(const DriverPeer&) = delete;

  bool listening() const { return server_.isListening(); }
  const std::filesystem::path& socket() const { return socket_path_; }
  // The module's own argument that names this socket.
  std::string Argument() const;

  // Waits for a module's connection not taken yet, which replaces the one taken before.
  bool Accept(std::chrono::milliseconds deadline);
  bool connected() const;
  // Drops the module's connection, as a test that went away would.
  void Disconnect();

  // Sends the command and waits for its reply line ({"id", "ok", "result" | "error"}); none when
  // the deadline passed or the module went first. Events that come meanwhile are kept.
  std::optional<Json> Send(const std::string& command, Json arguments = Json::object(),
                           std::chrono::milliseconds deadline = kDefaultDeadline);
  // Send, expecting success: the result, or none (the reason in `failure`).
  std::optional<Json> Call(const std::string& command, Json arguments, std::string& failure,
                           std::chrono::milliseconds deadline = kDefaultDeadline);

  // Every event line so far, in order; and the wait for the first one from `from` on that matches.
  const std::vector<Json>& events() const { return events_; }
  // When this end read event `index`, and when it read the reply of the last Send.
  std::chrono::steady_clock::time_point event_time(size_t index) const {
    return event_times_.at(index);
  }
  std::chrono::steady_clock::time_point last_reply_time() const { return last_reply_time_; }
  std::optional<size_t> WaitForEvent(const std::function<bool(const Json&)>& match,
                                     std::chrono::milliseconds deadline, size_t from = 0);
  // Turns the event loop for `duration`, keeping what arrives.
  void RunFor(std::chrono::milliseconds duration);

  // For starts and operations that talk to real services.
  static constexpr std::chrono::milliseconds kDefaultDeadline{30'000};

 private:
  // Turns the loop until `done` or the deadline; reads every line that arrived.
  bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline);
  void ReadLines();

  std::filesystem::path socket_path_;
  QLocalServer server_;
  QLocalSocket* socket_ = nullptr;
  QByteArray pending_;
  int64_t next_id_ = 1;
  std::vector<Json> replies_;
  std::vector<Json> events_;
  std::vector<std::chrono::steady_clock::time_point> event_times_;
  std::vector<std::chrono::steady_clock::time_point> reply_times_;
  std::chrono::steady_clock::time_point last_reply_time_;
};

}  // namespace kivovpn::app::driver
