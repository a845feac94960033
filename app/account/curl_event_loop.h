// libcurl's multi-socket interface on the module's Qt event loop: its sockets are watched by
// socket notifiers and its one timer is a single-shot QTimer, so every transfer, with its verify
// callback, stage marks and cancellation, runs on the UI thread without locks.
#pragma once

#include <curl/curl.h>

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>

namespace kivovpn::app {

// One per account-service client (its TLS and CA caches are the multi handle's). It outlives
// every transfer started on it.
class CurlEventLoop {
 public:
  // Runs with the transfer's result code on a later turn of the event loop, never inside a
  // libcurl callback, so it may remove the handle and resume a coroutine.
  using DoneCallback = std::function<void(CURLcode)>;

  CurlEventLoop();
  ~CurlEventLoop();
  CurlEventLoop(const CurlEventLoop&) = delete;
  CurlEventLoop& operator=(const CurlEventLoop&) = delete;

  // Starts `easy` (not owned; it stays valid until removed). False when libcurl refused it.
  bool Add(CURL* easy, DoneCallback done);
  // Stops the transfer at once; a result not yet delivered is dropped. Never call it from inside
  // a libcurl callback. Unknown handles are ignored.
  void Remove(CURL* easy);

  size_t transfer_count() const { return transfers_.size(); }
  size_t watched_socket_count() const { return sockets_.size(); }

 private:
  struct SocketWatch {
    std::unique_ptr<QSocketNotifier> read;
    std::unique_ptr<QSocketNotifier> write;
  };

  static int OnSocket(CURL* easy, curl_socket_t socket, int what, void* self, void* socket_data);
  static int OnTimer(CURLM* multi, long timeout_ms, void* self);

  void Watch(curl_socket_t socket, int what);
  void Unwatch(curl_socket_t socket);
  void Drive(curl_socket_t socket, int events);
  void CollectFinished();

  CURLM* multi_ = nullptr;
  QTimer timer_;
  std::map<curl_socket_t, SocketWatch> sockets_;
  // The delivery token of each running transfer: a result posted for a handle that was removed
  // (or removed and added again) meanwhile finds another token and is dropped.
  std::map<CURL*, std::pair<uint64_t, DoneCallback>> transfers_;
  uint64_t next_token_ = 1;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kivovpn::app
