// A throwaway network for one test: client, server and "internet" namespaces joined by veth pairs,
// with addresses in 198.18.0.0/15 and routes; everything it made goes when it goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kivovpn::platform {

// client (198.18.1.2) -- internet (198.18.1.1, 198.18.2.1, host 198.18.0.1) -- server (198.18.2.2)
// The internet namespace routes between the two links; client and server route through it.
class NetworkLab {
 public:
  // Builds the lab; empty (with a reason) when namespaces cannot be made here (not root, no
  // ip tool, no permission). Whatever was made before a failure is removed.
  static std::unique_ptr<NetworkLab> Create(std::string& reason);
  ~NetworkLab();
  NetworkLab(const NetworkLab&) = delete;
  NetworkLab& operator=(const NetworkLab&) = delete;

  const std::string& client() const { return client_; }
  const std::string& internet() const { return internet_; }
  const std::string& server() const { return server_; }

  static constexpr const char* kClientAddress = "198.18.1.2";
  static constexpr const char* kInternetAddress = "198.18.0.1";
  static constexpr const char* kServerAddress = "198.18.2.2";

 private:
  NetworkLab() = default;
  bool Build(std::string& reason);

  std::string client_;
  std::string internet_;
  std::string server_;
  bool client_made_ = false;
  bool internet_made_ = false;
  bool server_made_ = false;
};

}  // namespace kivovpn::platform
