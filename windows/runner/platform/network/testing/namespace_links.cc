/*
 * Makes link names from the process id and a counter, and runs ip on a namespace by name, without
 * moving the calling thread.
 */
#include "windows/runner/platform/network/testing/namespace_links.h"

#include <atomic>

#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/network/testing/lab_command.h"

namespace kivovpn::platform {
namespace {

std::atomic<uint32_t> link_counter{0};

}  // namespace

std::string UniqueLinkName(char tag) {
  // In process 4321 the first call with tag 'a' gives kv4321l0a, the next kv4321l1a.
  return "kv" + std::to_string(CurrentProcessId()) + "l" + std::to_string(link_counter++) + tag;
}

uint32_t IpInNamespace(const std::string& namespace_name, const std::vector<std::string>& args,
                       std::string* output) {
  std::vector<std::string> argv{"ip", "-n", namespace_name};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunLabCommand(argv, output);
}

}  // namespace kivovpn::platform
