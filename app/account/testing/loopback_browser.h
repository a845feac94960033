// A browser stand-in for the loopback server's tests: raw HTTP connections on a thread of their
// own (the server under test serves on the UI thread), each call turning the UI loop until the
// thread has done it.
#pragma once

#include <QString>
#include <QThread>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kivovpn::app::testing {

struct RawReply {
  bool complete = false;  // a status line, headers and as many body bytes as they announced
  int status = 0;
  std::string head;  // status line and headers, with their CRLFs
  std::string body;

  // The value of a header (name in any case), none when absent.
  std::optional<std::string> Header(std::string_view name) const;
};

class LoopbackBrowser {
 public:
  explicit LoopbackBrowser(uint16_t port);
  ~LoopbackBrowser();
  LoopbackBrowser(const LoopbackBrowser&) = delete;
  LoopbackBrowser& operator=(const LoopbackBrowser&) = delete;

  // A connection to `address`:<port>, from `local` when given; its id, or none when the
  // connection was refused.
  std::optional<int> Open(QString address = QStringLiteral("127.0.0.1"), QString local = {});
  // Writes every byte; false when the connection broke on the way.
  bool Send(int id, std::string bytes);
  // Reads one reply (up to its announced length) or until the server closed.
  RawReply Receive(int id);
  // True once the server has closed the connection (waits a bounded while for it).
  bool Closed(int id);
  void Close(int id);

  // Open, send, receive, close.
  RawReply Exchange(std::string bytes);

 private:
  struct Connection;
  // Runs `work` on the browser's thread while the UI loop turns.
  void Run(std::function<void()> work);
  void Loop();

  uint16_t port_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<void()>> queue_;
  bool stop_ = false;
  int next_id_ = 1;
  // Touched on the browser's thread only.
  std::map<int, std::unique_ptr<Connection>> connections_;
  std::unique_ptr<QThread> thread_;
};

}  // namespace kivovpn::app::testing
