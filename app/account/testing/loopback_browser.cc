/*
 * Drives raw TCP connections from a worker thread while the calling thread keeps turning its event
 * loop, so that a server living on the calling thread can answer. Calls hand their work to Run,
 * which queues it and waits, and Loop takes the queued tasks one at a time in order. Sockets are
 * made, used and destroyed inside those tasks, so the connection map needs no lock; the queue and
 * the stop flag share one mutex.
 */
#include "app/account/testing/loopback_browser.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <charconv>
#include <stdexcept>

#include "app/runtime/testing/loop_turns.h"
#include "windows/runner/platform/core/ascii_case.h"

namespace kivovpn::app::testing {
namespace {

// Bounds for the blocking waits on the browser's thread; a pass takes milliseconds.
constexpr int kWaitMs = 5000;

}  // namespace

struct LoopbackBrowser::Connection {
  std::unique_ptr<QTcpSocket> socket;
};

// The scan starts at the first CRLF, so the status line is not taken for a header, and the first
// match wins. For "HTTP/1.1 200 OK", CRLF, "A: 1", CRLF it reads one line and stops at the final
// CRLF.
std::optional<std::string> RawReply::Header(std::string_view name) const {
  size_t line_start = head.find("\r\n");
  while (line_start != std::string::npos && line_start + 2 < head.size()) {
    const size_t start = line_start + 2;
    const size_t end = head.find("\r\n", start);
    const std::string_view line(head.data() + start,
                                (end == std::string::npos ? head.size() : end) - start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        platform::EqualsIgnoringCase(line.substr(0, colon), name)) {
      return std::string(platform::TrimAsciiWhiteSpace(line.substr(colon + 1)));
    }
    line_start = end;
  }
  return std::nullopt;
}

LoopbackBrowser::LoopbackBrowser(uint16_t port)
    : port_(port), thread_(QThread::create([this] { Loop(); })) {
  thread_->start();
}

LoopbackBrowser::~LoopbackBrowser() {
  // The sockets have to die on the thread that made them, so a task empties the map before the
  // thread is told to stop.
  Run([this] { connections_.clear(); });
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_->wait();
}

void LoopbackBrowser::Loop() {
  for (;;) {
    std::packaged_task<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      // Stop counts only once the queue is empty, so tasks already queued still run.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs outside the lock; an exception it throws is kept in the task's future.
    task();
  }
}

void LoopbackBrowser::Run(std::function<void()> work) {
  std::packaged_task<void()> task(std::move(work));
  std::future<void> done = task.get_future();
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
  // The zero wait only polls. Blocking here would stop the event loop that the server needs to
  // answer.
  if (!TurnLoopUntil(
          [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; })) {
    throw std::runtime_error("the browser's thread did not finish its step");
  }
  // Rethrows what the work threw, such as the failed bind in Open.
  done.get();
}

std::optional<int> LoopbackBrowser::Open(QString address, QString local) {
  std::optional<int> id;
  Run([&] {
    auto socket = std::make_unique<QTcpSocket>();
    if (!local.isEmpty() && !socket->bind(QHostAddress(local), 0)) {
      throw std::runtime_error("cannot bind the browser's socket");
    }
    socket->connectToHost(QHostAddress(address), port_);
    if (!socket->waitForConnected(kWaitMs)) return;
    id = next_id_++;
    connections_[*id] = std::make_unique<Connection>(Connection{std::move(socket)});
  });
  return id;
}

bool LoopbackBrowser::Send(int id, std::string bytes) {
  bool sent = false;
  Run([&] {
    // An id that is unknown or already closed makes at() throw, and Run passes that on to the
    // caller.
    QTcpSocket& socket = *connections_.at(id)->socket;
    if (socket.write(bytes.data(), static_cast<qint64>(bytes.size())) !=
        static_cast<qint64>(bytes.size())) {
      return;
    }
    while (socket.bytesToWrite() > 0) {
      if (!socket.waitForBytesWritten(kWaitMs)) return;
    }
    sent = true;
  });
  return sent;
}

RawReply LoopbackBrowser::Receive(int id) {
  RawReply reply;
  Run([&] {
    QTcpSocket& socket = *connections_.at(id)->socket;
    std::string bytes;
    for (;;) {
      const QByteArray got = socket.readAll();
      bytes.append(got.constData(), static_cast<size_t>(got.size()));
      const size_t end = bytes.find("\r\n\r\n");
      if (end != std::string::npos) {
        // Keeps the CRLF after the last header, which Header relies on; the body starts at end +
        // 4.
        reply.head = bytes.substr(0, end + 2);
        const std::optional<std::string> length = reply.Header("content-length");
        size_t expected = 0;
        // Without a Content-Length the expected size stays 0, so the reply ends with its headers
        // and complete stays false.
        if (length) std::from_chars(length->data(), length->data() + length->size(), expected);
        if (bytes.size() >= end + 4 + expected) {
          reply.body = bytes.substr(end + 4, expected);
          reply.complete = length.has_value();
          // In "HTTP/1.1 200" the status code takes offsets 9 to 11.
          std::from_chars(bytes.data() + 9, bytes.data() + 12, reply.status);
          return;
        }
      }
      if (socket.state() != QAbstractSocket::ConnectedState || !socket.waitForReadyRead(kWaitMs)) {
        // Closed or silent: what came is all there is.
        const QByteArray rest = socket.readAll();
        bytes.append(rest.constData(), static_cast<size_t>(rest.size()));
        // Late bytes go round the loop again to be parsed. An empty read ends it, with status 0
        // and everything received in head.
        if (rest.isEmpty()) {
          reply.head = bytes;
          return;
        }
      }
    }
  });
  return reply;
}

bool LoopbackBrowser::Closed(int id) {
  bool closed = false;
  Run([&] {
    QTcpSocket& socket = *connections_.at(id)->socket;
    socket.readAll();
    closed =
        socket.state() == QAbstractSocket::UnconnectedState || socket.waitForDisconnected(kWaitMs);
  });
  return closed;
}

void LoopbackBrowser::Close(int id) {
  Run([&] { connections_.erase(id); });
}

RawReply LoopbackBrowser::Exchange(std::string bytes) {
  const std::optional<int> id = Open();
  if (!id) throw std::runtime_error("the loopback server refused the connection");
  Send(*id, std::move(bytes));
  RawReply reply = Receive(*id);
  Close(*id);
  return reply;
}

}  // namespace kivovpn::app::testing
