/*
 * Runs a local socket server and speaks JSON lines with the module that connects. All waiting goes
 * through one routine, which reads what arrived, tests a condition and turns the Qt loop until the
 * deadline. Lines with an "event" field are kept for good, the others wait as replies until the
 * Send with their id takes them. Everything happens on the calling thread, so nothing is read
 * between calls.
 */
#include "app/testing/driver/driver_peer.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>

#include "app/testing/driver/driver_arguments.h"

namespace kivovpn::app::driver {
namespace {

using Clock = std::chrono::steady_clock;
// The longest pause between two tests of a condition, for changes that no socket signal announces.
constexpr std::chrono::milliseconds kTurn{20};

// Kept to the end of the process, as Qt's own statics expect of the application object.
void EnsureApplication() {
  if (QCoreApplication::instance() != nullptr) return;
  // Static because QCoreApplication keeps a reference to argc and uses argv as long as it lives.
  static int argc = 1;
  static char name[] = "driver_peer";
  static char* argv[] = {name, nullptr};
  new QCoreApplication(argc, argv);
}

}  // namespace

DriverPeer::DriverPeer(std::filesystem::path socket, DriverPeerAccess access)
    : socket_path_(std::move(socket)) {
  EnsureApplication();
  // Options count only if set before listen. A failed listen is not thrown; listening() tells.
  server_.setSocketOptions(access == DriverPeerAccess::kAnyUser ? QLocalServer::WorldAccessOption
                                                                : QLocalServer::UserAccessOption);
  server_.listen(QString::fromStdString(socket_path_.string()));
}

DriverPeer::~DriverPeer() {
  // Not deleted here: the server is the parent of the sockets it hands out and deletes them.
  if (socket_ != nullptr) socket_->abort();
  server_.close();
}

std::string DriverPeer::Argument() const { return kDriverArgument + socket_path_.string(); }

bool DriverPeer::Accept(std::chrono::milliseconds deadline) {
  return WaitUntil(
      [&] {
        if (!server_.hasPendingConnections()) return false;
        // A later module, such as the program an update started in place of the one that
        // connected first, takes the place of the earlier one, whose lines are kept.
        if (socket_ != nullptr) {
          // Read before the abort, which throws away what is still buffered.
          ReadLines();
          socket_->abort();
          socket_->deleteLater();
        }
        socket_ = server_.nextPendingConnection();
        // Half a line from the old module would otherwise spoil the first line of the new one.
        pending_.clear();
        return true;
      },
      deadline);
}

bool DriverPeer::connected() const {
  return socket_ != nullptr && socket_->state() == QLocalSocket::ConnectedState;
}

void DriverPeer::Disconnect() {
  if (socket_ != nullptr) socket_->abort();
}

std::optional<Json> DriverPeer::Send(const std::string& command, Json arguments,
                                     std::chrono::milliseconds deadline) {
  if (!connected()) return std::nullopt;
  // Ids are not used twice, so a late reply to a Send that gave up is never taken for a newer
  // one's.
  const int64_t id = next_id_++;
  const Json line{{"id", id}, {"command", command}, {"args", std::move(arguments)}};
  const std::string text = line.dump() + "\n";
  socket_->write(text.data(), static_cast<qint64>(text.size()));
  socket_->flush();
  std::optional<Json> reply;
  WaitUntil(
      [&] {
        const auto found = std::find_if(replies_.begin(), replies_.end(),
                                        [&](const Json& r) { return r.value("id", Json()) == id; });
        if (found != replies_.end()) {
          reply = *found;
          last_reply_time_ = reply_times_[found - replies_.begin()];
          // Both lists share their indexes, so the same place is removed from each. The time goes
          // first, because erasing the reply makes `found` invalid.
          reply_times_.erase(reply_times_.begin() + (found - replies_.begin()));
          replies_.erase(found);
          return true;
        }
        // Tested after the search, so a reply that arrived just before the module left is still
        // returned.
        return !connected();
      },
      deadline);
  return reply;
}

std::optional<Json> DriverPeer::Call(const std::string& command, Json arguments,
                                     std::string& failure, std::chrono::milliseconds deadline) {
  const std::optional<Json> reply = Send(command, std::move(arguments), deadline);
  if (!reply) {
    failure = command + ": no reply";
    return std::nullopt;
  }
  // A reply without "ok" counts as a failure.
  if (reply->value("ok", false) != true) {
    failure = command + ": " + reply->value("error", Json()).dump();
    return std::nullopt;
  }
  return reply->value("result", Json());
}

std::optional<size_t> DriverPeer::WaitForEvent(const std::function<bool(const Json&)>& match,
                                               std::chrono::milliseconds deadline, size_t from) {
  std::optional<size_t> found;
  WaitUntil(
      [&] {
        // Each turn starts again at `from`, so `match` may see an event several times. To wait for
        // the next one, pass the returned index plus one.
        for (size_t i = from; i < events_.size(); ++i) {
          if (match(events_[i])) {
            found = i;
            return true;
          }
        }
        return false;
      },
      deadline);
  return found;
}

void DriverPeer::RunFor(std::chrono::milliseconds duration) {
  WaitUntil([] { return false; }, duration);
}

bool DriverPeer::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const Clock::time_point end = Clock::now() + deadline;
  for (;;) {
    // Reading and testing come before the deadline check, so even a deadline of zero gets one
    // look.
    ReadLines();
    if (done()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    // A short turn of the loop, ended early by what the module sends.
    QEventLoop loop;
    // With 7 ms left the turn lasts at most 7 ms, not 20. The connections end with the local loop.
    QTimer::singleShot(std::min(left, kTurn), &loop, &QEventLoop::quit);
    QObject::connect(&server_, &QLocalServer::newConnection, &loop, &QEventLoop::quit);
    if (socket_ != nullptr) {
      QObject::connect(socket_, &QLocalSocket::readyRead, &loop, &QEventLoop::quit);
      QObject::connect(socket_, &QLocalSocket::disconnected, &loop, &QEventLoop::quit);
    }
    loop.exec();
  }
}

void DriverPeer::ReadLines() {
  if (socket_ == nullptr) return;
  pending_.append(socket_->readAll());
  // An unfinished line stays for the next read: after {"id":1}, a line break and {"ev, one line is
  // taken and four bytes remain.
  for (qsizetype end = pending_.indexOf('\n'); end >= 0; end = pending_.indexOf('\n')) {
    const std::string line = pending_.left(end).toStdString();
    pending_.remove(0, end + 1);
    Json parsed = Json::parse(line, nullptr, false);
    // A line that is not JSON is skipped, and the wait goes on.
    if (parsed.is_discarded()) continue;
    if (parsed.contains("event")) {
      events_.push_back(std::move(parsed));
      // Added together with the event, so that event_time(i) belongs to events()[i].
      event_times_.push_back(Clock::now());
    } else {
      replies_.push_back(std::move(parsed));
      reply_times_.push_back(Clock::now());
    }
  }
}

}  // namespace kivovpn::app::driver
