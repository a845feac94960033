/*
 * Runs an OpenVpnClient session for the benchmark and adds up the processor time of its threads.
 * Connect evaluates the profile, starts a thread that runs the session in the client's namespace,
 * and waits until Event or MarkEnded reports the outcome. Thread ids that appeared meanwhile are
 * kept for CpuSeconds. Disconnect undoes all of this and may be called at any stage.
 */
#include "windows/runner/ovpn/benchmarks/engine_tunnel_client.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "windows/runner/ovpn/client/openvpn_client.h"
#include "windows/runner/ovpn/testing/lab_tun_setup.h"
#include "windows/runner/platform/network/testing/lab_process.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"

namespace kivovpn::ovpn::benchmarks {
namespace {

constexpr std::chrono::seconds kConnectTimeout{30};

// Each entry in this folder is named after a thread id of the process. If the folder can't be
// opened, the set is empty.
std::set<uint32_t> ProcessTasks() {
  std::set<uint32_t> tasks;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    tasks.insert(static_cast<uint32_t>(std::strtoul(entry.path().filename().c_str(), nullptr, 10)));
  }
  return tasks;
}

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
    // The condition is tested before sleeping, so an event that came earlier is not missed. A
    // timeout and an ended session both leave connected_ false.
    changed_.wait_for(lock, kConnectTimeout, [this] { return connected_ || ended_; });
    if (!connected_) error = "the engine did not connect; last event: " + last_event_;
    return connected_;
  }
  // Used when the namespace could not be entered: the session never ran, so no event would wake
  // WaitConnected before its 30 seconds are over.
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
  // Destroying a std::thread that is still joinable terminates the program, so the session is
  // stopped and joined first.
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
    // The engine's threads are those that came up between here and CONNECTED.
    const std::set<uint32_t> before = ProcessTasks();
    thread_ = std::thread([this, ns = lab.client()] {
      const bool entered = platform::RunInNamespaceThread(ns, [this] { client_->Connect(); });
      if (!entered) client_->MarkEnded();
    });
    // On failure the thread may still be running; Disconnect or the destructor ends it.
    if (!client_->WaitConnected(error)) return false;
    for (const uint32_t task : ProcessTasks()) {
      if (!before.contains(task)) worker_tasks_.push_back(task);
    }
    return true;
  }

  double CpuSeconds() const override {
    double total = 0;
    // A thread whose time can't be read counts as 0.
    for (const uint32_t task : worker_tasks_) total += platform::ThreadCpuSeconds(task).value_or(0);
    return total;
  }

  void Disconnect() override {
    // The order matters: Stop makes the session end, join waits for the thread that uses client_,
    // and only then may the client be destroyed.
    if (client_) client_->Stop();
    if (thread_.joinable()) thread_.join();
    client_.reset();
    worker_tasks_.clear();
  }

 private:
  std::unique_ptr<BenchmarkOpenVpnClient> client_;
  std::thread thread_;
  std::vector<uint32_t> worker_tasks_;
};

}  // namespace

std::unique_ptr<TunnelClient> MakeEngineTunnelClient() {
  return std::make_unique<EngineTunnelClient>();
}

}  // namespace kivovpn::ovpn::benchmarks
