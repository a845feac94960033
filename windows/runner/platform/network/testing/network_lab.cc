/*
 * Builds throwaway networks from network namespaces and veth pairs by running the ip tool, and
 * deletes the namespaces in the destructors. A lab is built in a fixed order: namespaces, IPv4
 * links with addresses and routes, forwarding, the optional IPv6, tunnel and guest parts, and last
 * a wait until the links report up. A checked step that fails leaves its message in the caller's
 * reason and ends the build; the partly built object is then destroyed, and its flags tell which
 * namespaces to delete. Labs and scratch namespaces take their numbers from one process-wide
 * counter.
 */
#include "windows/runner/platform/network/testing/network_lab.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/network/testing/lab_command.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"

namespace kivovpn::platform {
namespace {

std::atomic<uint32_t> lab_counter{0};

// A veth end drops packets until it reports up; the lab waits for that instead of guessing a
// delay. Each check is one short ip run; the bound only stops a broken lab from hanging.
constexpr int kLinkUpChecks = 500;
// 500 pauses of 10 ms give each link about 5 seconds, plus the time the ip runs take.
constexpr std::chrono::milliseconds kLinkUpPause{10};

uint32_t Ip(const std::vector<std::string>& args, std::string* output = nullptr) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunLabCommand(argv, output);
}

bool WaitLinkUp(const std::string& ns, const std::string& link) {
  for (int i = 0; i < kLinkUpChecks; ++i) {
    std::string out;
    // A failing ip run counts as "not up yet" and is tried again, so a missing link is reported
    // only after the full wait.
    if (Ip({"-n", ns, "-o", "link", "show", "dev", link}, &out) == kErrorSuccess &&
        out.find("state UP") != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(kLinkUpPause);
  }
  return false;
}

// Writes a per-namespace setting from inside the namespace: /proc/sys/net shows the opening
// thread's namespace.
bool WriteSetting(const std::string& ns, const std::string& path, const std::string& value) {
  // When the namespace cannot be entered, the result is kNamespaceEnterFailed, so that case comes
  // back as false too.
  return ResultInNamespaceThread(ns, [&] {
           std::ofstream file(path);
           file << value << "\n";
           // The stream buffers the text; without the flush a write the kernel refuses would show
           // only in the destructor, after success was returned.
           file.flush();
           return uint32_t{file ? kErrorSuccess : kErrorWriteFault};
         }) == kErrorSuccess;
}

// Stops at the first failing step, because later steps build on earlier ones: an address needs its
// link.
bool RunSteps(const std::vector<std::vector<std::string>>& steps, std::string& reason) {
  std::string out;
  for (const auto& step : steps) {
    if (Ip(step, &out) != kErrorSuccess) {
      reason = "cannot build the lab network: " + out;
      return false;
    }
  }
  return true;
}

}  // namespace

std::unique_ptr<NetworkLab> NetworkLab::Create(std::string& reason) {
  return Create(NetworkLabOptions{}, reason);
}

std::unique_ptr<NetworkLab> NetworkLab::Create(const NetworkLabOptions& options,
                                               std::string& reason) {
  std::unique_ptr<NetworkLab> lab(new NetworkLab());
  if (!lab->Build(options, reason)) return nullptr;
  return lab;
}

bool NetworkLab::Build(const NetworkLabOptions& options, std::string& reason) {
  // Names unique per process and lab: namespaces are machine-wide, and so are some interface
  // names (wireguard-go's control sockets); interface names stay within 15 characters.
  const std::string id = std::to_string(CurrentProcessId()) + "x" + std::to_string(lab_counter++);
  // The id must leave room for "kv" and a suffix of up to two letters: with process 4194304 and
  // counter 999, kv4194304x999ic is exactly 15 characters.
  id_ = id;
  client_ = "kivovpn-lab-" + id + "-client";
  internet_ = "kivovpn-lab-" + id + "-internet";
  server_ = "kivovpn-lab-" + id + "-server";
  const std::string client_link = "kv" + id + "c";
  const std::string client_peer = "kv" + id + "ic";
  const std::string server_link = "kv" + id + "s";
  const std::string server_peer = "kv" + id + "is";
  internet_client_link_ = client_peer;
  std::string out;
  // Each flag is set only after its own add succeeded, so the destructor does not delete a
  // namespace of the same name that this lab failed to make.
  for (auto [ns, made] :
       {std::pair{&client_, &client_made_}, std::pair{&internet_, &internet_made_},
        std::pair{&server_, &server_made_}}) {
    if (Ip({"netns", "add", *ns}, &out) != kErrorSuccess) {
      reason = "cannot make a network namespace: " + out;
      return false;
    }
    *made = true;
    // Loopback starts down in a new namespace; in the internet one it later carries the host
    // address 198.18.0.1.
    Ip({"-n", *ns, "link", "set", "lo", "up"});
  }
  // Order matters here. Each pair is made from one end, with the peer placed straight into the
  // internet namespace, and the default routes come last because the kernel takes a gateway only
  // when a link that is up reaches it.
  const bool built = RunSteps(
      {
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
      },
      reason);
  if (!built) return false;
  // Without forwarding, the internet namespace would drop what client and server send each other.
  if (!WriteSetting(internet_, "/proc/sys/net/ipv4/ip_forward", "1")) {
    reason = "cannot turn on forwarding in the lab";
    return false;
  }
  if (options.ipv6 && !AddIpv6(reason)) return false;
  if (options.tunnel_link && !AddTunnelLink(options.ipv6, reason)) return false;
  if (options.guest && !AddGuest(options.ipv6, reason)) return false;
  // Both ends of each pair are checked, each in its own namespace. An empty guest or tunnel name
  // means that part was not asked for, so its links are skipped.
  const bool up =
      WaitLinkUp(client_, client_link) && WaitLinkUp(internet_, client_peer) &&
      (guest_.empty() ||
       (WaitLinkUp(client_, "kv" + id_ + "h") && WaitLinkUp(guest_, "kv" + id_ + "g"))) &&
      WaitLinkUp(internet_, server_peer) && WaitLinkUp(server_, server_link) &&
      (client_tunnel_link_.empty() ||
       (WaitLinkUp(client_, client_tunnel_link_) && WaitLinkUp(server_, "kv" + id_ + "t")));
  if (!up) reason = "lab links did not come up";
  return up;
}

// Needs the links that Build made, already up. Their names are put together again from id_, so a
// changed suffix must change in both places.
bool NetworkLab::AddIpv6(std::string& reason) {
  const std::string client_link = "kv" + id_ + "c";
  const std::string client_peer = "kv" + id_ + "ic";
  const std::string server_link = "kv" + id_ + "s";
  const std::string server_peer = "kv" + id_ + "is";
  // Without duplicate address detection the addresses are usable at once instead of tentative.
  if (!WriteSetting(internet_, "/proc/sys/net/ipv6/conf/all/forwarding", "1")) {
    reason = "cannot turn on IPv6 forwarding in the lab";
    return false;
  }
  return RunSteps(
      {
          {"-n", client_, "-6", "addr", "add", "2001:db8:1::2/64", "dev", client_link, "nodad"},
          {"-n", internet_, "-6", "addr", "add", "2001:db8:1::1/64", "dev", client_peer, "nodad"},
          {"-n", internet_, "-6", "addr", "add", "2001:db8:2::1/64", "dev", server_peer, "nodad"},
          {"-n", internet_, "-6", "addr", "add", "2001:db8::1/128", "dev", "lo", "nodad"},
          {"-n", server_, "-6", "addr", "add", "2001:db8:2::2/64", "dev", server_link, "nodad"},
          {"-n", client_, "-6", "route", "add", "default", "via", "2001:db8:1::1"},
          {"-n", server_, "-6", "route", "add", "default", "via", "2001:db8:2::1"},
      },
      reason);
}

bool NetworkLab::AddTunnelLink(bool ipv6, std::string& reason) {
  // A non-empty name also makes Build wait for this link.
  client_tunnel_link_ = "kv" + id_ + "u";
  server_tunnel_link_ = "kv" + id_ + "t";
  const std::string& server_end = server_tunnel_link_;
  std::vector<std::vector<std::string>> steps = {
      {"-n", client_, "link", "add", client_tunnel_link_, "type", "veth", "peer", "name",
       server_end, "netns", server_},
      {"-n", client_, "addr", "add", "198.18.3.2/24", "dev", client_tunnel_link_},
      {"-n", server_, "addr", "add", "198.18.3.1/24", "dev", server_end},
  };
  if (ipv6) {
    steps.push_back({"-n", client_, "-6", "addr", "add", "2001:db8:3::2/64", "dev",
                     client_tunnel_link_, "nodad"});
    steps.push_back(
        {"-n", server_, "-6", "addr", "add", "2001:db8:3::1/64", "dev", server_end, "nodad"});
  }
  steps.push_back({"-n", client_, "link", "set", client_tunnel_link_, "up"});
  steps.push_back({"-n", server_, "link", "set", server_end, "up"});
  return RunSteps(steps, reason);
}

bool NetworkLab::AddGuest(bool ipv6, std::string& reason) {
  const std::string name = "kivovpn-lab-" + id_ + "-guest";
  std::string out;
  if (Ip({"netns", "add", name}, &out) != kErrorSuccess) {
    reason = "cannot make a network namespace: " + out;
    return false;
  }
  // Recorded as soon as the namespace exists, so that a failure in a later step still gets it
  // deleted.
  guest_ = name;
  guest_made_ = true;
  const std::string client_end = "kv" + id_ + "h";
  const std::string guest_end = "kv" + id_ + "g";
  std::vector<std::vector<std::string>> steps = {
      {"-n", guest_, "link", "set", "lo", "up"},
      {"-n", client_, "link", "add", client_end, "type", "veth", "peer", "name", guest_end, "netns",
       guest_},
      {"-n", client_, "addr", "add", "198.18.4.1/24", "dev", client_end},
      {"-n", guest_, "addr", "add", "198.18.4.2/24", "dev", guest_end},
  };
  if (ipv6) {
    steps.push_back(
        {"-n", client_, "-6", "addr", "add", "2001:db8:4::1/64", "dev", client_end, "nodad"});
    steps.push_back(
        {"-n", guest_, "-6", "addr", "add", "2001:db8:4::2/64", "dev", guest_end, "nodad"});
  }
  steps.push_back({"-n", client_, "link", "set", client_end, "up"});
  steps.push_back({"-n", guest_, "link", "set", guest_end, "up"});
  // The gateway is the client's end of this pair, so both ends are brought up before the route is
  // added.
  steps.push_back({"-n", guest_, "route", "add", "default", "via", "198.18.4.1"});
  if (ipv6)
    steps.push_back({"-n", guest_, "-6", "route", "add", "default", "via", "2001:db8:4::1"});
  if (!RunSteps(steps, reason)) return false;
  if (!WriteSetting(client_, "/proc/sys/net/ipv4/ip_forward", "1") ||
      (ipv6 && !WriteSetting(client_, "/proc/sys/net/ipv6/conf/all/forwarding", "1"))) {
    reason = "cannot turn on forwarding in the client";
    return false;
  }
  // The sharing machine's own table, in the client namespace only: what the guest sends leaves
  // with the client's address of the link it takes.
  const std::string table = "kivovpn_lab_share";
  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {"add", "table", "inet", table},
           {"add", "chain", "inet", table, "postrouting",
            "{ type nat hook postrouting priority srcnat; policy accept; }"},
           {"add", "rule", "inet", table, "postrouting", "oifname", "!=", client_end, "masquerade"},
       }) {
    std::vector<std::string> argv{"ip", "netns", "exec", client_, "nft"};
    argv.insert(argv.end(), command.begin(), command.end());
    if (RunLabCommand(argv, &out) != kErrorSuccess) {
      reason = "cannot share the client's connection: " + out;
      return false;
    }
  }
  return true;
}

std::unique_ptr<ScratchNamespace> ScratchNamespace::Create(std::string& reason) {
  std::unique_ptr<ScratchNamespace> scratch(new ScratchNamespace());
  const std::string name =
      "kivovpn-scratch-" + std::to_string(CurrentProcessId()) + "x" + std::to_string(lab_counter++);
  std::string out;
  if (Ip({"netns", "add", name}, &out) != kErrorSuccess) {
    reason = "cannot make a network namespace: " + out;
    return nullptr;
  }
  // Set only once the namespace exists: an empty name tells the destructor that there is nothing
  // to delete.
  scratch->name_ = name;
  Ip({"-n", name, "link", "set", "lo", "up"});
  return scratch;
}

ScratchNamespace::~ScratchNamespace() {
  if (!name_.empty()) Ip({"netns", "delete", name_});
}

// Runs for a partly built lab too, so each deletion depends on its own flag.
NetworkLab::~NetworkLab() {
  // Deleting a namespace removes its veth ends and with them their peers.
  if (guest_made_) Ip({"netns", "delete", guest_});
  if (client_made_) Ip({"netns", "delete", client_});
  if (internet_made_) Ip({"netns", "delete", internet_});
  if (server_made_) Ip({"netns", "delete", server_});
}

}  // namespace kivovpn::platform
