#include "app/account/loopback_server.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <algorithm>
#include <array>
#include <utility>

#include "app/runtime/diagnostic_log.h"
#include "app/runtime/guarded_connect.h"
#include "windows/runner/platform/core/secret_bytes.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/stream_socket_owner.h"

namespace kivovpn::app {
namespace {

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 405:
      return "Method Not Allowed";
    case 410:
      return "Gone";
    default:
      return "Error";
  }
}

// Every entry from Qt's signals: nothing thrown may reach the event loop.
constexpr HandlerTrace kHandlerTrace{.area = "browser_auth", .event = "loopback_failed"};

// Qt's socket is not handed back while its own signal runs: it goes on a later turn.
void Discard(QTcpSocket* socket) {
  socket->disconnect();
  socket->abort();
  socket->deleteLater();
}

// The sign-in's address is no secret from the other accounts of this machine (a browser's
// command line shows it), so only a connection whose peer socket this user made is served.
bool FromOwnAccount(const QTcpSocket& socket) {
  const platform::StreamSocketOwner owner =
      platform::PeerSocketOwner(static_cast<int>(socket.socketDescriptor()));
  return owner.error == platform::kErrorSuccess && owner.uid == platform::OwnSocketUid();
}

}  // namespace

struct LoopbackServer::Connection {
  uint64_t id = 0;
  QTcpSocket* socket = nullptr;
  LoopbackRequestReader reader;
  TimerId head_timer = 0;
  TimerId close_timer = 0;
  bool answered = false;
  // Bytes came after the head (or past a cap): the close waits for the peer, so that it does not
  // reset the reply away while the peer is still sending.
  bool peer_sending = false;
  std::function<void()> after;
};

std::string LoopbackReplyBytes(const LoopbackReply& reply) {
  std::string bytes = "HTTP/1.1 " + std::to_string(reply.status) + " ";
  bytes += ReasonPhrase(reply.status);
  bytes += "\r\n";
  if (reply.allow_get) bytes += "allow: GET\r\n";
  bytes += "connection: close\r\n";
  bytes += "content-type: text/html; charset=utf-8\r\n";
  bytes += "cache-control: no-store\r\n";
  bytes += "pragma: no-cache\r\n";
  bytes += "Referrer-Policy: no-referrer\r\n";
  bytes += "X-Content-Type-Options: nosniff\r\n";
  bytes += "Content-Security-Policy: ";
  bytes += kContentSecurityPolicy;
  bytes += "\r\ncontent-length: " + std::to_string(reply.page.size()) + "\r\n\r\n";
  bytes += reply.page;
  return bytes;
}

LoopbackServer::LoopbackServer(TimerService& timers) : timers_(timers) {}

std::unique_ptr<LoopbackServer> LoopbackServer::Listen(TimerService& timers) {
  std::unique_ptr<LoopbackServer> server(new LoopbackServer(timers));
  // The loopback address is served directly: never through a proxy the application names.
  server->server_.setProxy(QNetworkProxy::NoProxy);
  if (!server->server_.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0)) return nullptr;
  server->port_ = server->server_.serverPort();
  ConnectGuarded(&server->server_, &QTcpServer::newConnection, &server->server_, kHandlerTrace,
                 [raw = server.get()] { raw->Accept(); });
  ConnectGuarded(&server->server_, &QTcpServer::acceptError, &server->server_, kHandlerTrace,
                 [raw = server.get()] {
                   if (raw->handlers_.failed) raw->handlers_.failed();
                 });
  return server;
}

LoopbackServer::~LoopbackServer() { Close(); }

void LoopbackServer::Serve(Handlers handlers) { handlers_ = std::move(handlers); }

void LoopbackServer::Close() {
  if (!closed_) {
    closed_ = true;
    server_.close();
  }
  handlers_ = {};
  // Taken out first: nothing of a dropped connection may run while the list changes.
  std::list<std::unique_ptr<Connection>> connections = std::move(connections_);
  connections_.clear();
  for (const auto& connection : connections) {
    timers_.Cancel(connection->head_timer);
    timers_.Cancel(connection->close_timer);
    Discard(connection->socket);
  }
}

LoopbackServer::Connection* LoopbackServer::Find(uint64_t id) {
  for (const auto& connection : connections_) {
    if (connection->id == id) return connection.get();
  }
  return nullptr;
}

void LoopbackServer::Accept() {
  while (!closed_ && server_.hasPendingConnections()) {
    QTcpSocket* socket = server_.nextPendingConnection();
    if (socket == nullptr) break;
    socket->setParent(nullptr);
    // Another account's connection goes unanswered before it takes a place, a timer or a byte.
    if (!FromOwnAccount(*socket)) {
      Discard(socket);
      continue;
    }
    if (connections_.size() >= kMaxLoopbackConnections) {
      // The oldest whose head is still coming makes room; when every one is answered, the oldest.
      auto victim = std::find_if(connections_.begin(), connections_.end(),
                                 [](const auto& connection) { return !connection->answered; });
      if (victim == connections_.end()) victim = connections_.begin();
      Drop((*victim)->id);
      // The dropped one's reply may have ended the attempt, and the server with it.
      if (closed_) {
        Discard(socket);
        break;
      }
    }
    auto connection = std::make_unique<Connection>();
    const uint64_t id = next_id_++;
    connection->id = id;
    connection->socket = socket;
    // Qt buffers no more than a head can hold: a peer that sends more waits in the kernel.
    socket->setReadBufferSize(static_cast<qint64>(kMaxLoopbackRequestHead));
    connection->head_timer = timers_.SingleShot(kLoopbackHeadLimit, [this, id] { Drop(id); });
    ConnectGuarded(socket, &QTcpSocket::readyRead, socket, kHandlerTrace, [this, id] { Read(id); });
    ConnectGuarded(socket, &QTcpSocket::disconnected, socket, kHandlerTrace,
                   [this, id] { Drop(id); });
    ConnectGuarded(socket, &QTcpSocket::bytesWritten, socket, kHandlerTrace, [this, id] {
      Connection* found = Find(id);
      if (found == nullptr || found->socket->bytesToWrite() > 0 || found->peer_sending) return;
      // May drop the connection at once (disconnected is emitted inside).
      found->socket->disconnectFromHost();
    });
    connections_.push_back(std::move(connection));
    // Bytes that came with the connection are read now; readyRead only tells of later ones.
    if (socket->bytesAvailable() > 0) Read(id);
  }
}

void LoopbackServer::Read(uint64_t id) {
  Connection* connection = Find(id);
  if (connection == nullptr) return;
  if (connection->answered) {
    Drain(*connection);
    return;
  }
  std::array<uint8_t, 4096> chunk{};
  LoopbackReadState state = LoopbackReadState::kNeedMore;
  while (state == LoopbackReadState::kNeedMore && connection->socket->bytesAvailable() > 0) {
    // One byte past the room lets the reader see that the head went over its cap.
    const size_t want = std::min(chunk.size(), connection->reader.Room() + 1);
    const qint64 got =
        connection->socket->read(reinterpret_cast<char*>(chunk.data()), static_cast<qint64>(want));
    if (got <= 0) break;
    state =
        connection->reader.Feed(std::span<const uint8_t>(chunk.data(), static_cast<size_t>(got)));
  }
  platform::WipeBytes(chunk);
  if (state == LoopbackReadState::kNeedMore) return;
  timers_.Cancel(connection->head_timer);
  connection->peer_sending = state != LoopbackReadState::kComplete ||
                             connection->reader.trailing_bytes() > 0 ||
                             connection->socket->bytesAvailable() > 0;
  LoopbackReply reply;
  try {
    if (state == LoopbackReadState::kComplete && handlers_.request) {
      const QString peer = connection->socket->peerAddress().toString();
      reply = handlers_.request(connection->reader.request(), peer.toStdString());
    } else if (handlers_.unreadable) {
      reply = handlers_.unreadable();
    }
  } catch (...) {
    // No answer can be made: the connection goes without one.
    DiagnosticLog::RecordFailure("browser_auth", std::current_exception(), "loopback_failed");
    Drop(id);
    return;
  }
  // A handler may have closed the server.
  connection = Find(id);
  if (connection != nullptr) Answer(*connection, std::move(reply));
}

void LoopbackServer::Answer(Connection& connection, LoopbackReply reply) {
  connection.answered = true;
  connection.after = std::move(reply.after);
  const uint64_t id = connection.id;
  connection.close_timer = timers_.SingleShot(kLoopbackCloseLimit, [this, id] { Drop(id); });
  const std::string bytes = LoopbackReplyBytes(reply);
  connection.socket->write(bytes.data(), static_cast<qint64>(bytes.size()));
  if (connection.peer_sending) Drain(connection);
}

void LoopbackServer::Drain(Connection& connection) {
  connection.peer_sending = true;
  std::array<char, 4096> sink{};
  while (connection.socket->bytesAvailable() > 0 &&
         connection.socket->read(sink.data(), sink.size()) > 0) {
  }
  platform::WipeBytes(std::span(reinterpret_cast<uint8_t*>(sink.data()), sink.size()));
}

void LoopbackServer::Drop(uint64_t id) {
  auto it = std::find_if(connections_.begin(), connections_.end(),
                         [id](const auto& connection) { return connection->id == id; });
  if (it == connections_.end()) return;
  std::unique_ptr<Connection> connection = std::move(*it);
  connections_.erase(it);
  timers_.Cancel(connection->head_timer);
  timers_.Cancel(connection->close_timer);
  Discard(connection->socket);
  if (connection->after) {
    try {
      connection->after();
    } catch (...) {
      DiagnosticLog::RecordFailure("browser_auth", std::current_exception(), "after_reply_failed");
    }
  }
}

}  // namespace kivovpn::app
