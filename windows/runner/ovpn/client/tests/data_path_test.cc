// The data path's start and stop on a real socket and tunnel device in a namespace of the test's
// own: a start the kernel refuses an event is null (and nothing is left to crash on), and a path
// stopped right after its start, before any key or sending, ends cleanly.
#include "windows/runner/ovpn/client/data_path.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/testing/descriptor_limit.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/testing/namespace_links.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/platform/network/tun_device.h"
#include "windows/runner/platform/network/udp_socket.h"

namespace kivovpn::ovpn {
namespace {

using platform::kErrorSuccess;

// Runs `body` on this thread with a socket and a tunnel device made in a scratch namespace; no
// other thread of the test runs meanwhile (a lowered descriptor limit holds for all of them).
void WithSocketAndDevice(
    const std::function<void(platform::UdpSocket&, platform::TunDevice&)>& body) {
  std::string reason;
  const auto scratch = platform::ScratchNamespace::Create(reason);
  if (!scratch) return platform::MissingPrerequisite("no network namespace here: " + reason);
  std::unique_ptr<platform::TunDevice> tun;
  std::unique_ptr<platform::UdpSocket> socket;
  uint32_t tun_error = kErrorSuccess;
  uint32_t socket_error = kErrorSuccess;
  // Both stay in the namespace they were made in, whichever thread uses them.
  ASSERT_TRUE(platform::RunInNamespaceThread(scratch->name(), [&] {
    tun = platform::TunDevice::Open(platform::UniqueLinkName('d'), 1400, tun_error);
    socket = platform::UdpSocket::Create(socket_error);
  }));
  ASSERT_TRUE(tun) << tun_error;
  ASSERT_TRUE(socket) << socket_error;
  body(*socket, *tun);
}

// The path needs three events; with room for none, one or two of them the start is null.
TEST(DataPath, AStartWithoutItsEventsIsNull) {
  WithSocketAndDevice([](platform::UdpSocket& socket, platform::TunDevice& tun) {
    for (const uint32_t room : {0u, 1u, 2u}) {
      std::unique_ptr<DataPath> path;
      {
        const platform::ScopedDescriptorLimit limit(room);
        ASSERT_TRUE(limit.ok()) << room;
        path = DataPath::Start(socket, tun, platform::SystemClock());
      }
      EXPECT_EQ(path, nullptr) << room;
    }
    // With the limit back, the same socket and device start a path.
    EXPECT_NE(DataPath::Start(socket, tun, platform::SystemClock()), nullptr);
  });
}

TEST(DataPath, StopsRightAfterItsStart) {
  WithSocketAndDevice([](platform::UdpSocket& socket, platform::TunDevice& tun) {
    for (const bool sending : {false, true}) {
      std::unique_ptr<DataPath> path = DataPath::Start(socket, tun, platform::SystemClock());
      ASSERT_NE(path, nullptr);
      if (sending) path->StartSending();
      path->Stop();
      path->Stop();  // again, as the destructor does
      const DataNotices notices = path->TakeNotices();
      EXPECT_FALSE(notices.transport_error.has_value()) << *notices.transport_error;
      EXPECT_TRUE(notices.control.empty());
      path.reset();
    }
  });
}

}  // namespace
}  // namespace kivovpn::ovpn
