#include "windows/runner/service/protection/testing/network_protection_lab.h"

#include <atomic>
#include <future>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/testing/lab_command.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"

namespace kivovpn::protection {

NetworkProtectionEnvironment LabEnvironment(service::ProcessMode mode) {
  auto env = MakeNetworkProtectionEnvironment([mode] { return mode; },
                                              [](const std::string&) { return 0u; });
  env.program_path = [] { return std::optional<std::string>(kServiceProgram); };
  return env;
}

uint32_t InNamespace(const std::string& ns, const std::function<uint32_t()>& body) {
  return platform::ResultInNamespaceThread(ns, body);
}

std::vector<uint32_t> RunTrips(const std::string& ns, const std::vector<platform::LabTrip>& trips) {
  std::vector<std::future<uint32_t>> running;
  for (const auto& trip : trips) {
    running.push_back(std::async(std::launch::async, [&ns, trip] {
      return InNamespace(ns, [&] { return platform::LabRoundTrip(trip); });
    }));
  }
  std::vector<uint32_t> results;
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
  group->Remove();
  delete group;
}

LabProgramGroup MakeLabProgramGroup() {
  static std::atomic<uint32_t> made{0};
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

}  // namespace kivovpn::protection
