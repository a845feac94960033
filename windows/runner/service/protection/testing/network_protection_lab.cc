/*
 * Gives the namespace tests their traffic checks, a nearly real protection environment and the
 * set-up and lookup steps of the lab. A trip is built as a value, passed through the modifiers and
 * handed to RunTrips, which sends each from its own thread in the namespace. PersistentRules and
 * LinkByName act on the calling thread's namespace, so they belong inside an InNamespace body,
 * while the nft helpers take the namespace by name.
 */
#include "windows/runner/service/protection/testing/network_protection_lab.h"

#include <atomic>
#include <future>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/filter_engine.h"
#include "windows/runner/platform/network/testing/lab_command.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"

namespace kivovpn::protection {

platform::LabTrip Trip(platform::LabProtocol protocol, const char* address, uint16_t port) {
  platform::LabTrip trip;
  trip.protocol = protocol;
  trip.address = address;
  trip.port = port;
  trip.bound = kBlockedBound;
  return trip;
}

platform::LabTrip Marked(platform::LabTrip trip) {
  trip.mark = platform::kFilterPermitMark;
  return trip;
}

platform::LabTrip AsUid(platform::LabTrip trip, uint32_t uid) {
  trip.uid = uid;
  return trip;
}

NetworkProtectionEnvironment LabEnvironment(service::ProcessMode mode) {
  auto env = MakeNetworkProtectionEnvironment([mode] { return mode; },
                                              [](const std::string&) { return 0u; });
  // Overwritten with a fixed path, so that what the module sees does not depend on where the test
  // binary lies.
  env.program_path = [] { return std::optional<std::string>(kServiceProgram); };
  return env;
}

uint32_t InNamespace(const std::string& ns, const std::function<uint32_t()>& body) {
  return platform::ResultInNamespaceThread(ns, body);
}

std::vector<uint32_t> RunTrips(const std::string& ns, const std::vector<platform::LabTrip>& trips) {
  std::vector<std::future<uint32_t>> running;
  for (const auto& trip : trips) {
    // The namespace name is captured by reference, which holds because every future is waited for
    // before this function returns.
    running.push_back(std::async(std::launch::async, [&ns, trip] {
      return InNamespace(ns, [&] { return platform::LabRoundTrip(trip); });
    }));
  }
  std::vector<uint32_t> results;
  // Collected in the order of launch, so results[i] belongs to trips[i] whichever ended first.
  // Seven blocked trips take about 1.5 s together, not 10.5 s.
  for (auto& r : running) results.push_back(r.get());
  return results;
}

std::vector<platform::FilterListing> PersistentRules() {
  uint32_t error = 0;
  auto reader = platform::FilterEngine::OpenWithoutTable(error);
  std::vector<platform::FilterListing> rules;
  if (reader) reader->ListRules(platform::FilterTable::kPersistent, rules);
  return rules;
}

void RemoveProgramGroup::operator()(platform::ProgramGroup* group) const {
  // The group is still needed for its own removal, so this comes before the delete. unique_ptr
  // does not call its deleter for null.
  group->Remove();
  delete group;
}

LabProgramGroup MakeLabProgramGroup() {
  static std::atomic<uint32_t> made{0};
  // The process id keeps parallel test processes apart and the counter the calls within one: the
  // second call in process 812 gives "kivovpn-test/lab-812-2/client".
  const std::string name = "kivovpn-test/lab-" + std::to_string(platform::CurrentProcessId()) +
                           "-" + std::to_string(++made) + "/client";
  uint32_t error = 0;
  return LabProgramGroup(platform::ProgramGroup::Open(name, error).release());
}

uint32_t Nft(const std::string& ns, std::vector<std::string> args) {
  std::vector<std::string> argv{"ip", "netns", "exec", ns, "nft"};
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::RunLabCommand(argv);
}

std::string ListedRuleHandle(const std::string& ns, const std::string& chain,
                             const std::string& text) {
  std::string listing;
  platform::RunLabCommand(
      {"ip", "netns", "exec", ns, "nft", "-a", "list", "chain", "inet", "kivovpn", chain},
      &listing);
  // With -a, nft ends a rule's line with its handle, so `text` must reach to the end of the rule:
  // "drop" finds "12" in "drop # handle 12".
  const std::string marker = text + " # handle ";
  const size_t at = listing.find(marker);
  if (at == std::string::npos) return "";
  const size_t start = at + marker.size();
  return listing.substr(start, listing.find('\n', start) - start);
}

uint32_t StartLabEchoes(const platform::NetworkLab& lab,
                        const std::vector<uint16_t>& internet_ports, uint16_t server_port,
                        std::vector<std::unique_ptr<platform::LabEchoServer>>& echoes) {
  const auto start = [&](const std::string& ns, uint16_t port) {
    uint32_t error = 0;
    echoes.push_back(platform::LabEchoServer::Start(ns, port, error));
    if (echoes.back()) return platform::kErrorSuccess;
    // A failed start that left no code still has to read as a failure.
    return error != platform::kErrorSuccess ? error : platform::kErrorGenFailure;
  };
  for (const uint16_t port : internet_ports) {
    if (const uint32_t error = start(lab.internet(), port); error != platform::kErrorSuccess) {
      return error;
    }
  }
  return start(lab.server(), server_port);
}

uint32_t LinkByName(const std::string& name, platform::NetworkLink& link) {
  uint32_t error = 0;
  const auto interfaces = platform::NetworkInterfaces::Open(error);
  if (!interfaces) return error;
  return interfaces->LinkByName(name, link);
}

}  // namespace kivovpn::protection
