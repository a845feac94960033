// Shared pieces of the protection tests that run in network namespaces: a real environment for
// the module, the owner's account, and traffic checks run in parallel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "windows/runner/platform/ipc/program_group.h"
#include "windows/runner/platform/network/network_interfaces.h"
#include "windows/runner/platform/network/testing/lab_socket.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/protection/network_protection_environment.h"

namespace kivovpn::protection {

inline constexpr uint32_t kOwnerUid = 4242;
inline constexpr const char* kOwnerSid = "S-1-22-1-4242";
inline constexpr const char* kServiceProgram = "/opt/kivovpn/kivovpn-service";
inline constexpr const char* kClientProgram = "/opt/kivovpn/kivovpn_windows";

// A blocked trip fails within this; an allowed one takes a millisecond.
inline constexpr std::chrono::milliseconds kBlockedBound{1500};

// A round trip that gives up after kBlockedBound; the same sent through the service's marked
// socket, or as another account's program.
platform::LabTrip Trip(platform::LabProtocol protocol, const char* address, uint16_t port);
platform::LabTrip Marked(platform::LabTrip trip);
platform::LabTrip AsUid(platform::LabTrip trip, uint32_t uid);

// The real filter engine and interfaces of the calling thread's namespace; the program path is
// the service's, and every signature is valid.
NetworkProtectionEnvironment LabEnvironment(service::ProcessMode mode);

// Runs the body on a thread inside the namespace: its value, or kNamespaceEnterFailed.
uint32_t InNamespace(const std::string& ns, const std::function<uint32_t()>& body);

// Each trip on its own thread inside the namespace, all at once; the results in order.
std::vector<uint32_t> RunTrips(const std::string& ns, const std::vector<platform::LabTrip>& trips);

// The persistent table's rules in the calling thread's namespace (empty when there is none).
std::vector<platform::FilterListing> PersistentRules();

// A program group of this test's own (unique per process and call), vacated and removed when it
// goes, also when the test fails; empty when none could be made.
struct RemoveProgramGroup {
  void operator()(platform::ProgramGroup* group) const;
};
using LabProgramGroup = std::unique_ptr<platform::ProgramGroup, RemoveProgramGroup>;
LabProgramGroup MakeLabProgramGroup();

// Runs nft with the arguments inside the namespace.
uint32_t Nft(const std::string& ns, std::vector<std::string> args);

// The handle of the first rule of the persistent table's chain in the namespace whose listing
// shows `text` right before the handle; empty when there is none.
std::string ListedRuleHandle(const std::string& ns, const std::string& chain,
                             const std::string& text);

// Echo servers on each of `internet_ports` in the lab's internet namespace and on `server_port` in
// its server namespace, added to `echoes`; the code of the first that failed to start.
uint32_t StartLabEchoes(const platform::NetworkLab& lab,
                        const std::vector<uint16_t>& internet_ports, uint16_t server_port,
                        std::vector<std::unique_ptr<platform::LabEchoServer>>& echoes);

// The link of this name in the calling thread's namespace.
uint32_t LinkByName(const std::string& name, platform::NetworkLink& link);

}  // namespace kivovpn::protection
