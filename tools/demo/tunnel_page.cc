/*
 * Serves a plain-text page from a thread of its own, showing the caller the address its request
 * came from. Start binds the socket inside the namespace, hands the serving loop to the thread and
 * waits until that loop runs or has ended. The destructor stops the loop and joins the thread.
 */
#include "tools/demo/tunnel_page.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "windows/runner/platform/network/testing/namespace_thread.h"

namespace kivovpn::demo {

struct TunnelPage::Server {
  httplib::Server http;
  std::thread thread;
  std::atomic<bool> ended{false};
};

TunnelPage::TunnelPage() : server_(std::make_unique<Server>()) {}

TunnelPage::~TunnelPage() {
  // The loop must be told to stop before the join, or the join would wait on it. A page dropped
  // after a failed bind has no thread, hence the joinable check.
  server_->http.stop();
  if (server_->thread.joinable()) server_->thread.join();
}

std::string TunnelPage::Text(const std::string& remote) {
  return "KivoVPN demo page: this request came through the tunnel from " + remote + "\n";
}

std::unique_ptr<TunnelPage> TunnelPage::Start(const std::string& namespace_name,
                                              const std::string& address, uint16_t port,
                                              std::string& reason) {
  std::unique_ptr<TunnelPage> page(new TunnelPage());
  httplib::Server& http = page->server_->http;
  http.Get(".*", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(Text(request.remote_addr), "text/plain; charset=utf-8");
  });
  // The listening socket belongs to the namespace it is made in; serving may run anywhere.
  bool bound = false;
  if (!platform::RunInNamespaceThread(namespace_name,
                                      [&] { bound = http.bind_to_port(address, port); })) {
    reason = "cannot enter " + namespace_name;
    return nullptr;
  }
  if (!bound) {
    reason = "the page cannot listen on " + address + ":" + std::to_string(port);
    return nullptr;
  }
  Server& server = *page->server_;
  // The captured Server lives on the heap, so the reference holds when the page is handed to the
  // caller, and the destructor joins before freeing it.
  server.thread = std::thread([&server] {
    server.http.listen_after_bind();
    server.ended = true;
  });
  // Until it runs, a stop would not reach the serving loop.
  while (!http.is_running() && !server.ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return page;
}

}  // namespace kivovpn::demo
