// The sign-in's loopback HTTP server on QTcpServer, on the UI thread: 127.0.0.1 only, one request
// per connection and no body read, the head capped in bytes (the reader's caps) and in time (10 s
// from accept), at most 16 connections, every reply followed by the close within 1 s. Connections
// from another account's sockets are closed unanswered at accept and count against none of these.
#pragma once

#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "app/account/loopback_request.h"
#include "app/runtime/timer_service.h"

namespace kivovpn::app {

inline constexpr std::chrono::seconds kLoopbackHeadLimit{10};
inline constexpr std::chrono::seconds kLoopbackCloseLimit{1};
inline constexpr size_t kMaxLoopbackConnections = 16;

struct LoopbackReply {
  int status = 400;
  bool allow_get = false;  // "allow: GET"
  std::string page;        // an HTML document
  // Runs once this reply's connection has closed (the reply sent, or the 1 s limit over), unless
  // the whole server was closed first.
  std::function<void()> after;
};

// The reply's bytes: status line, the no-store and no-sniff headers with the page's content
// security policy, no keep-alive, the page.
std::string LoopbackReplyBytes(const LoopbackReply& reply);

class LoopbackServer {
 public:
  struct Handlers {
    // A complete request head and the connection's peer address.
    std::function<LoopbackReply(const LoopbackRequest&, std::string_view peer_address)> request;
    // A head that broke a rule of the reader or passed a cap: answered, then closed.
    std::function<LoopbackReply()> unreadable;
    // The listening socket failed.
    std::function<void()> failed;
  };

  // Bound to 127.0.0.1 on a port the system chose; null when binding failed.
  static std::unique_ptr<LoopbackServer> Listen(TimerService& timers);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  void Serve(Handlers handlers);
  uint16_t port() const { return port_; }
  // Stops listening and drops every connection at once; nothing runs after that.
  void Close();
  bool closed() const { return closed_; }
  size_t open_connections() const { return connections_.size(); }

 private:
  struct Connection;
  explicit LoopbackServer(TimerService& timers);
  void Accept();
  void Read(uint64_t id);
  void Answer(Connection& connection, LoopbackReply reply);
  void Drain(Connection& connection);
  // Closes the connection; its reply's `after` then runs (eviction and time limits included).
  void Drop(uint64_t id);
  Connection* Find(uint64_t id);

  TimerService& timers_;
  QTcpServer server_;
  uint16_t port_ = 0;
  bool closed_ = false;
  Handlers handlers_;
  uint64_t next_id_ = 1;
  // In accept order.
  std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace kivovpn::app
