/*
 * Lets a test drive the running program over a local socket. Bytes gather in `pending_`,
 * `ReadLines` cuts them into lines, and `Run` looks a command up in the `DriverCommands` table,
 * awaits it and answers with its result or with `ErrorJson`'s account of the failure.
 * Notifications and trace events share the socket with the replies, all through `Write`, so a
 * reader tells them apart by `id` or `event`. Losing the socket leads to `Quit`, a link the
 * destructor cuts first.
 */
#include "app/testing/driver/driver_session.h"

#include <QPointer>
#include <QThread>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/bridges/window_bridge.h"
#include "app/runtime/detach.h"
#include "app/runtime/failure.h"
#include "app/runtime/failure_trace.h"
#include "app/testing/driver/controller_snapshot.h"
#include "app/testing/driver/driver_commands.h"

namespace kivovpn::app::driver {
namespace {

constexpr char kDriverArea[] = "driver";
constexpr int kConnectTimeoutMs = 10'000;
// Far above any command; a longer line is a broken peer.
constexpr qsizetype kMaxLineBytes = 4 << 20;

// The failure as the reply's "error": what kind, the channel's or the trace's code, the message.
Json ErrorJson(std::exception_ptr failure) {
  // The first handler that fits wins, so the narrow types stand before `std::exception`, which
  // would otherwise take `std::invalid_argument` and the JSON errors and report them as `failure`.
  // A JSON error that escapes a command's own reading of its arguments also becomes `bad_command`.
  Json error = Json::object();
  try {
    std::rethrow_exception(failure);
  } catch (const ChannelError& channel) {
    error["type"] = "channel";
    error["code"] = channel.code();
    error["message"] = channel.message();
    error["details"] = TypedValueToJson(channel.details());
  } catch (const MissingChannelHandler& missing) {
    error["type"] = "missing_handler";
    error["message"] = missing.message();
  } catch (const AppFailure& app) {
    const TraceFields fields = FailureTraceFieldsOf(failure, {});
    error["type"] = "failure";
    error["code"] = fields.code ? Json(*fields.code) : Json(nullptr);
    error["message"] = app.message();
  } catch (const std::invalid_argument& invalid) {
    error["type"] = "bad_command";
    error["message"] = invalid.what();
  } catch (const nlohmann::json::exception& invalid) {
    error["type"] = "bad_command";
    error["message"] = invalid.what();
  } catch (const std::exception& other) {
    error["type"] = "failure";
    error["message"] = other.what();
  } catch (...) {
    error["type"] = "failure";
    error["message"] = "unknown";
  }
  return error;
}

}  // namespace

DriverSession::DriverSession(AppController& controller, ChannelClient& channels, QObject* parent)
    : QObject(parent), controller_(controller), channels_(channels) {
  setObjectName(QStringLiteral("appDriver"));
  // Each notification carries the status and message it shows, so that a test reads the exact
  // sequence the screens and the tray saw.
  connect(&controller_, &AppController::changed, this, [this] {
    const std::optional<std::string>& message = controller_.message();
    Write(Json{{"event", "changed"},
               {"status", StatusName(controller_.vpn_status())},
               {"message", message ? Json(*message) : Json(nullptr)}});
  });
  connect(&socket_, &QLocalSocket::readyRead, this, &DriverSession::ReadLines);
  connect(&socket_, &QLocalSocket::disconnected, this, &DriverSession::Quit);
  // Traced on another thread, an event goes to the socket on this one, in order.
  QPointer<DriverSession> self(this);
  stop_observing_ = DiagnosticLog::Observe(
      [self](std::string_view area, std::string_view event, std::optional<std::string_view> code) {
        // The views are copied into the JSON here, so a queued write does not depend on the
        // caller's text still being there.
        Json line{{"event", "trace"},
                  {"area", area},
                  {"name", event},
                  {"code", code ? Json(*code) : Json(nullptr)}};
        // On the session's own thread the event is written at once, so it stands ahead of a reply
        // written after it; queued, it could fall behind.
        if (self && QThread::currentThread() == self->thread()) return self->Write(line);
        QMetaObject::invokeMethod(
            self.data(),
            [self, line] {
              if (self) self->Write(line);
            },
            Qt::QueuedConnection);
      });
}

DriverSession::~DriverSession() {
  if (stop_observing_) stop_observing_();
  // The socket closes as it goes: that is the program ending, not the test going.
  socket_.disconnect(this);
}

void DriverSession::Connect(const std::filesystem::path& socket) {
  socket_.connectToServer(QString::fromStdString(socket.string()));
  if (!socket_.waitForConnected(kConnectTimeoutMs)) {
    throw StateError("The driver's socket does not answer.");
  }
}

void DriverSession::ReadLines() {
  // A read may bring half a line or several: `{"id":1}`, a newline and `{"i` start one `Run` and
  // leave `{"i` for the next read to complete.
  pending_.append(socket_.readAll());
  for (qsizetype end = pending_.indexOf('\n'); end >= 0; end = pending_.indexOf('\n')) {
    QByteArray line = pending_.left(end);
    pending_.remove(0, end + 1);
    Detach(kDriverArea, Run(std::move(line)));
  }
  // Only an unfinished line is measured here, since whole ones are already taken out; its id was
  // never read, so the reply's is null.
  if (pending_.size() > kMaxLineBytes) {
    pending_.clear();
    Write(Json{{"id", nullptr},
               {"ok", false},
               {"error", {{"type", "bad_command"}, {"message", "line too long"}}}});
  }
}

QCoro::Task<> DriverSession::Run(QByteArray line) {
  // A command may end after the program began to go.
  const QPointer<DriverSession> self(this);
  // Stays null until the command proves to have an integer id: `{"id":"7"}` is answered with a
  // null id, an unknown command with its own.
  Json id = nullptr;
  Json reply;
  try {
    const Json command = Json::parse(line.toStdString());
    if (!command.is_object() || !command.contains("id") || !command.at("id").is_number_integer()) {
      throw std::invalid_argument("a command needs an integer id");
    }
    id = command.at("id");
    const std::string name = command.value("command", std::string());
    const auto& commands = DriverCommands();
    const auto found = commands.find(name);
    if (found == commands.end()) throw std::invalid_argument("unknown command " + name);
    Json arguments = command.value("args", Json::object());
    // Held in the coroutine's frame, the target stays valid while the command is suspended.
    const DriverTarget target{controller_, channels_};
    Json result = co_await found->second(target, std::move(arguments));
    reply = Json{{"id", id}, {"ok", true}, {"result", std::move(result)}};
  } catch (...) {
    reply = Json{{"id", id}, {"ok", false}, {"error", ErrorJson(std::current_exception())}};
  }
  if (self) Write(reply);
}

void DriverSession::Write(const Json& line) {
  // Commands still running when the test has gone end here, their replies dropped.
  if (socket_.state() != QLocalSocket::ConnectedState) return;
  // Without an indent the JSON takes one line, and a newline inside a string is escaped, so the
  // one added below is the only separator. Invalid UTF-8 is replaced, where the default handler
  // would throw.
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
  text.push_back('\n');
  socket_.write(text.data(), static_cast<qint64>(text.size()));
  socket_.flush();
}

// The program's own way to end, as its window's quit would.
void DriverSession::Quit() { Detach(kDriverArea, channels_.Invoke(kWindowChannel, "quit")); }

}  // namespace kivovpn::app::driver
