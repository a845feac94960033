/*
 * Runs libcurl transfers on the Qt event loop without a thread of their own. Through OnSocket and
 * OnTimer libcurl names the sockets and the timeout it wants watched; the notifiers and the timer
 * call Drive, which lets libcurl work and then collects what has finished. Completion callbacks
 * are posted to the loop instead of being called from there. A finished transfer stays registered
 * until Remove is called, and the easy handles are not freed here. There is no locking, so calls
 * belong on the loop's thread.
 */
#include "app/account/curl_event_loop.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "app/runtime/diagnostic_log.h"
#include "app/runtime/guarded_connect.h"
#include "app/runtime/loop_post.h"

namespace kivovpn::app {
namespace {

void InitializeCurlOnce() {
  static std::once_flag once;
  // If the initialisation throws, the flag stays unset and the next CurlEventLoop tries again.
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("libcurl could not be initialised");
    }
  });
}

// A notifier that may be the one whose signal is running now: disabled at once (so a descriptor
// number reused by the next socket is not watched twice), deleted on a later turn.
void Retire(std::unique_ptr<QSocketNotifier>& notifier) {
  if (!notifier) return;
  notifier->setEnabled(false);
  notifier.release()->deleteLater();
}

}  // namespace

CurlEventLoop::CurlEventLoop() {
  InitializeCurlOnce();
  multi_ = curl_multi_init();
  if (multi_ == nullptr) throw std::runtime_error("libcurl could not make a multi handle");
  // Set before a transfer can be added, since adding one already makes libcurl ask for a timeout.
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlEventLoop::OnSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlEventLoop::OnTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  timer_.setSingleShot(true);
  // CURL_SOCKET_TIMEOUT tells libcurl that its timeout has run out and that no particular socket
  // is meant.
  ConnectGuarded(&timer_, &QTimer::timeout, &timer_, {.area = "account"},
                 [this] { Drive(CURL_SOCKET_TIMEOUT, 0); });
}

// The transfers go first, while sockets_ and the multi handle still exist, because removing them
// can call back into Unwatch. Watches left after that are retired before the multi handle is
// cleaned up.
CurlEventLoop::~CurlEventLoop() {
  timer_.stop();
  while (!transfers_.empty()) Remove(transfers_.begin()->first);
  for (auto& [socket, watch] : sockets_) {
    Retire(watch.read);
    Retire(watch.write);
  }
  sockets_.clear();
  curl_multi_cleanup(multi_);
}

bool CurlEventLoop::Add(CURL* easy, DoneCallback done) {
  if (transfers_.contains(easy)) return false;
  // The token marks this registration: the same easy handle may be removed and added again before
  // a posted completion runs, and the old result must not reach the new callback.
  transfers_[easy] = {next_token_++, std::move(done)};
  if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
    transfers_.erase(easy);
    return false;
  }
  return true;
}

void CurlEventLoop::Remove(CURL* easy) {
  // Erasing first makes a completion already posted find nothing. A second call, or one for an
  // unknown handle, ends here without touching libcurl.
  if (transfers_.erase(easy) == 0) return;
  // Removing closes the transfer's sockets, which reaches OnSocket with CURL_POLL_REMOVE.
  curl_multi_remove_handle(multi_, easy);
}

int CurlEventLoop::OnSocket(CURL*, curl_socket_t socket, int what, void* self, void*) {
  auto* loop = static_cast<CurlEventLoop*>(self);
  if (what == CURL_POLL_REMOVE) {
    loop->Unwatch(socket);
  } else {
    loop->Watch(socket, what);
  }
  return 0;
}

int CurlEventLoop::OnTimer(CURLM*, long timeout_ms, void* self) {
  auto* loop = static_cast<CurlEventLoop*>(self);
  // The timer fires on a later turn, never inside this call: libcurl may not be re-entered here.
  if (timeout_ms < 0) {
    loop->timer_.stop();
  } else {
    // Restarts the one timer, so the newest timeout replaces the earlier one; 0 fires on the next
    // turn of the loop.
    loop->timer_.start(static_cast<int>(timeout_ms));
  }
  return 0;
}

void CurlEventLoop::Watch(curl_socket_t socket, int what) {
  SocketWatch& watch = sockets_[socket];
  // Brings one direction to the wanted state and keeps a notifier that already fits: going from
  // CURL_POLL_INOUT to CURL_POLL_IN retires the write notifier and leaves the read one alone.
  const auto ensure = [this, socket](std::unique_ptr<QSocketNotifier>& notifier,
                                     QSocketNotifier::Type type, int event, bool wanted) {
    if (!wanted) {
      Retire(notifier);
      return;
    }
    if (notifier) return;
    notifier = std::make_unique<QSocketNotifier>(socket, type);
    ConnectGuarded(notifier.get(), &QSocketNotifier::activated, notifier.get(), {.area = "account"},
                   [this, socket, event] { Drive(socket, event); });
  };
  ensure(watch.read, QSocketNotifier::Read, CURL_CSELECT_IN,
         what == CURL_POLL_IN || what == CURL_POLL_INOUT);
  ensure(watch.write, QSocketNotifier::Write, CURL_CSELECT_OUT,
         what == CURL_POLL_OUT || what == CURL_POLL_INOUT);
}

void CurlEventLoop::Unwatch(curl_socket_t socket) {
  auto found = sockets_.find(socket);
  if (found == sockets_.end()) return;
  Retire(found->second.read);
  Retire(found->second.write);
  sockets_.erase(found);
}

void CurlEventLoop::Drive(curl_socket_t socket, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, socket, events, &running);
  CollectFinished();
}

void CurlEventLoop::CollectFinished() {
  int left = 0;
  // One action can finish several transfers, so the queue is read until it is empty.
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    auto found = transfers_.find(easy);
    if (found == transfers_.end()) continue;
    // Token and result are copied out now, because libcurl's message does not outlive the removal
    // of its handle.
    const uint64_t token = found->second.first;
    const CURLcode result = message->data.result;
    // The coroutine waiting for it resumes through a queued call: whatever it does next (remove
    // the handle, start the next attempt) happens outside libcurl.
    PostToLoop([this, alive = std::weak_ptr<int>(alive_), easy, token, result] {
      // Checked before any member is used: the loop object may be gone by the time this call runs.
      if (alive.expired()) return;
      auto entry = transfers_.find(easy);
      if (entry == transfers_.end() || entry->second.first != token) return;
      // A copy, since the callback may call Remove, which erases the entry and would destroy the
      // function while it runs.
      DoneCallback done = entry->second.second;
      // A throwing callback is logged here, so that its exception does not escape into the event
      // loop.
      try {
        done(result);
      } catch (...) {
        DiagnosticLog::RecordFailure("api_transport", std::current_exception(), "callback_failed");
      }
    });
  }
}

}  // namespace kivovpn::app
