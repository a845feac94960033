#include "windows/runner/platform/fakes/network_lab.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "windows/runner/platform/fakes/lab_command.h"
#include "windows/runner/platform/fakes/namespace_child.h"
#include "windows/runner/platform/process.h"
#include "windows/runner/platform/win32_error.h"

namespace kivovpn::platform {
namespace {

std::atomic<uint32_t> lab_counter{0};

// A veth end drops packets until it reports up; the lab waits for that instead of guessing a
// delay. Each check is one short ip run; the bound only stops a broken lab from hanging.
constexpr int kLinkUpChecks = 500;
constexpr std::chrono::milliseconds kLinkUpPause{10};

uint32_t Ip(const std::vector<std::string>& args, std::string* output = nullptr) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunLabCommand(argv, output);
}

bool WaitLinkUp(const std::string& ns, const std::string& link) {
  for (int i = 0; i < kLinkUpChecks; ++i) {
    std::string out;
    if (Ip({"-n", ns, "-o", "link", "show", "dev", link}, &out) == kErrorSuccess &&
        out.find("state UP") != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(kLinkUpPause);
  }
  return false;
}

}  // namespace

std::unique_ptr<NetworkLab> NetworkLab::Create(std::string& reason) {
  std::unique_ptr<NetworkLab> lab(new NetworkLab());
  if (!lab->Build(reason)) return nullptr;
  return lab;
}

bool NetworkLab::Build(std::string& reason) {
  // Names unique per process and lab: namespaces are machine-wide, and so are some interface
  // names (wireguard-go's control sockets); interface names stay within 15 characters.
  const std::string id = std::to_string(CurrentProcessId()) + "x" + std::to_string(lab_counter++);
  client_ = "kivovpn-lab-" + id + "-client";
  internet_ = "kivovpn-lab-" + id + "-internet";
  server_ = "kivovpn-lab-" + id + "-server";
  const std::string client_link = "kv" + id + "c";
  const std::string client_peer = "kv" + id + "ic";
  const std::string server_link = "kv" + id + "s";
  const std::string server_peer = "kv" + id + "is";
  std::string out;
  for (auto [ns, made] :
       {std::pair{&client_, &client_made_}, std::pair{&internet_, &internet_made_},
        std::pair{&server_, &server_made_}}) {
    if (Ip({"netns", "add", *ns}, &out) != kErrorSuccess) {
      reason = "cannot make a network namespace: " + out;
      return false;
    }
    *made = true;
    Ip({"-n", *ns, "link", "set", "lo", "up"});
  }
  const std::vector<std::vector<std::string>> steps = {
      {"-n", client_, "link", "add", client_link, "type", "veth", "peer", "name", client_peer,
       "netns", internet_},
      {"-n", server_, "link", "add", server_link, "type", "veth", "peer", "name", server_peer,
       "netns", internet_},
      {"-n", client_, "addr", "add", "198.18.1.2/24", "dev", client_link},
      {"-n", internet_, "addr", "add", "198.18.1.1/24", "dev", client_peer},
      {"-n", internet_, "addr", "add", "198.18.2.1/24", "dev", server_peer},
      {"-n", internet_, "addr", "add", "198.18.0.1/32", "dev", "lo"},
      {"-n", server_, "addr", "add", "198.18.2.2/24", "dev", server_link},
      {"-n", client_, "link", "set", client_link, "up"},
      {"-n", internet_, "link", "set", client_peer, "up"},
      {"-n", internet_, "link", "set", server_peer, "up"},
      {"-n", server_, "link", "set", server_link, "up"},
      {"-n", client_, "route", "add", "default", "via", "198.18.1.1"},
      {"-n", server_, "route", "add", "default", "via", "198.18.2.1"},
  };
  for (const auto& step : steps) {
    if (Ip(step, &out) != kErrorSuccess) {
      reason = "cannot build the lab network: " + out;
      return false;
    }
  }
  // Forwarding is a per-namespace setting, written from inside the namespace.
  const auto forwarding = RunInNetworkNamespace(internet_, [] {
    std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1\n";
    return uint32_t{kErrorSuccess};
  });
  if (forwarding != kErrorSuccess) {
    reason = "cannot turn on forwarding in the lab";
    return false;
  }
  const bool up = WaitLinkUp(client_, client_link) && WaitLinkUp(internet_, client_peer) &&
                  WaitLinkUp(internet_, server_peer) && WaitLinkUp(server_, server_link);
  if (!up) reason = "lab links did not come up";
  return up;
}

NetworkLab::~NetworkLab() {
  // Deleting a namespace removes its veth ends and with them their peers.
  if (client_made_) Ip({"netns", "delete", client_});
  if (internet_made_) Ip({"netns", "delete", internet_});
  if (server_made_) Ip({"netns", "delete", server_});
}

}  // namespace kivovpn::platform
