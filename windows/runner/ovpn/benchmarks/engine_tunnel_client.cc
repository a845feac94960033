#include "windows/runner/ovpn/benchmarks/engine_tunnel_client.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "windows/runner/ovpn/client/openvpn_client.h"
#include "windows/runner/ovpn/testing/lab_tun_setup.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/security/caller_token.h"

namespace kivovpn::ovpn::benchmarks {
namespace {

constexpr std::chrono::seconds kConnectTimeout{30};

// Sees the events; Connect returns on the first CONNECTED or on the session's end.
class BenchmarkOpenVpnClient : public OpenVpnClient {
 public:
  explicit BenchmarkOpenVpnClient(std::string ns) : ns_(std::move(ns)) {}

  void Event(const ClientEvent& event) override {
    std::lock_guard lock(mutex_);
    if (event.name == kEventConnected) connected_ = true;
    if (event.name == kEventDisconnected) ended_ = true;
    last_event_ = event.name + " " + event.info;
    changed_.notify_all();
  }
  void Log(const std::string&) override {}

  bool WaitConnected(std::string& error) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kConnectTimeout, [this] { return connected_ || ended_; });
    if (!connected_) error = "the engine did not connect; last event: " + last_event_;
    return connected_;
  }
  void MarkEnded() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

 protected:
  std::unique_ptr<TunSetup> NewTunSetup() override {
    return std::make_unique<testing::LabTunSetup>(ns_);
  }

 private:
  std::string ns_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool connected_ = false;
  bool ended_ = false;
  std::string last_event_;
};

class EngineTunnelClient : public TunnelClient {
 public:
  ~EngineTunnelClient() override { Disconnect(); }
  std::string Name() const override { return "our engine"; }

  bool Connect(const platform::NetworkLab& lab, const testing::SecretText& profile,
               std::string& error) override {
    client_ = std::make_unique<BenchmarkOpenVpnClient>(lab.client());
    ClientConfig config;
    config.content.assign(profile.begin(), profile.end());
    const EvalResult evaluation = client_->EvalConfig(config);
    if (evaluation.error) {
      error = "the engine refused the profile: " + evaluation.message;
      return false;
    }
    // The session's socket and device are made by the thread that runs Connect, so it runs
    // inside the client namespace.
    thread_ = std::thread([this, ns = lab.client()] {
      const bool entered = platform::RunInNamespaceThread(ns, [this] {
        worker_task_ = platform::CurrentThreadId();
        client_->Connect();
      });
      if (!entered) client_->MarkEnded();
    });
    return client_->WaitConnected(error);
  }

  uint32_t WorkerTask() const override { return worker_task_; }

  void Disconnect() override {
    if (client_) client_->Stop();
    if (thread_.joinable()) thread_.join();
    client_.reset();
    worker_task_ = 0;
  }

 private:
  std::unique_ptr<BenchmarkOpenVpnClient> client_;
  std::thread thread_;
  std::atomic<uint32_t> worker_task_{0};
};

}  // namespace

std::unique_ptr<TunnelClient> MakeEngineTunnelClient() {
  return std::make_unique<EngineTunnelClient>();
}

}  // namespace kivovpn::ovpn::benchmarks
