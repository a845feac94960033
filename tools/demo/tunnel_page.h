// The demo's web page: plain HTTP on one address of a lab namespace that only a tunnel routes to,
// answering every request with the address it came from (the client's tunnel address).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kivovpn::demo {

class TunnelPage {
 public:
  // Serves on `address`:`port` in the namespace; empty with a reason when it cannot bind.
  static std::unique_ptr<TunnelPage> Start(const std::string& namespace_name,
                                           const std::string& address, uint16_t port,
                                           std::string& reason);
  ~TunnelPage();
  TunnelPage(const TunnelPage&) = delete;
  TunnelPage& operator=(const TunnelPage&) = delete;

  // The text the page answers a request from `remote` with.
  static std::string Text(const std::string& remote);

 private:
  struct Server;
  TunnelPage();
  std::unique_ptr<Server> server_;
};

}  // namespace kivovpn::demo
