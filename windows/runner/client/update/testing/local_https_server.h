// Test support: an HTTPS server on 127.0.0.1 (a port the system chooses) with a certificate issued
// at run time by a throwaway authority, whose certificate is written to a file for the client to
// trust. Each connection's request is recorded and answered by the test's handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kivovpn::client::testing {

// One accepted connection after its request has been read.
class HttpsExchange {
 public:
  explicit HttpsExchange(void* ssl) : ssl_(ssl) {}
  // False once the client has gone.
  bool Write(std::span<const uint8_t> bytes);
  bool Write(std::string_view text);
  // The status line and headers, with Content-Length when `content_length` is set.
  bool WriteHead(int status, std::string_view extra_headers, int64_t content_length);
  // `size` bytes of a fixed pattern, in 64 KiB writes.
  bool WriteBody(uint64_t size);
  // Waits until the client closes the connection (or a few seconds pass).
  void AwaitClose();

 private:
  void* ssl_;
};

class LocalHttpsServer {
 public:
  using Handler = std::function<void(const std::string& request, HttpsExchange& exchange)>;

  // Makes the authority and the certificate (for IP 127.0.0.1) and writes the authority's PEM to
  // folder/"ca.pem"; starts serving with `handler`. Throws std::runtime_error on failure.
  LocalHttpsServer(const std::filesystem::path& folder, Handler handler);
  ~LocalHttpsServer();
  LocalHttpsServer(const LocalHttpsServer&) = delete;
  LocalHttpsServer& operator=(const LocalHttpsServer&) = delete;

  const std::filesystem::path& ca_bundle() const { return ca_bundle_; }
  // "https://127.0.0.1:<port>" + path.
  std::string Url(std::string_view path) const;
  std::vector<std::string> requests() const;

  // A handler answering `status` with `body` (and the extra header lines).
  static Handler Answer(int status, std::string body, std::string extra_headers = "");

 private:
  void Serve();

  Handler handler_;
  std::filesystem::path ca_bundle_;
  void* context_ = nullptr;
  void* listener_ = nullptr;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The fixed pattern WriteBody sends: byte i is i % 251.
std::vector<uint8_t> PatternBytes(uint64_t size);

}  // namespace kivovpn::client::testing
