#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/network/network_change_notifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/link_state.h"
#include "windows/runner/platform/network/testing/namespace_links.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/network/testing/network_lab.h"

namespace kivovpn::platform {
namespace {

// Generous: a notification normally arrives within milliseconds.
constexpr std::chrono::seconds kPatience{10};

// What a callback saw: the notification and, as the desktop client reads it, whether the
// interface was connected (empty when the row could not be read).
struct Seen {
  NetworkChange change;
  std::optional<bool> connected;
};

// Collects what a notification's callback delivers, reading each interface's link state as it
// goes on the notification's thread (in the namespace of the thread that started it).
class Recorder {
 public:
  NetworkChangeCallback Callback() {
    return [this](const NetworkChange& change) {
      Seen seen{change, std::nullopt};
      bool up = false;
      if (change.kind != NetworkChangeKind::kDeleteInstance &&
          ReadLinkOperationallyUp(change.interface_index, up) == kErrorSuccess) {
        seen.connected = up;
      }
      std::lock_guard lock(mutex_);
      seen_.push_back(seen);
      changed_.notify_all();
    };
  }
  bool WaitFor(const std::function<bool(const Seen&)>& wanted) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] {
      return std::any_of(seen_.begin(), seen_.end(), wanted);
    });
  }
  std::vector<Seen> All() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
};

std::function<bool(const Seen&)> Is(uint32_t index, NetworkChangeKind kind, IpFamily family,
                                    std::optional<bool> connected = std::nullopt) {
  return [=](const Seen& seen) {
    return seen.change.interface_index == index && seen.change.kind == kind &&
           seen.change.family == family && (!connected || seen.connected == connected);
  };
}

class NetworkChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    namespace_ = ScratchNamespace::Create(reason);
    if (!namespace_) return MissingPrerequisite("no network namespace here: " + reason);
  }
  void Ip(const std::vector<std::string>& args) {
    std::string output;
    ASSERT_EQ(IpInNamespace(namespace_->name(), args, &output), kErrorSuccess) << output;
  }
  uint32_t IndexOf(NetworkInterfaces& interfaces, const std::string& name) {
    NetworkLink link;
    EXPECT_EQ(interfaces.LinkByName(name, link), kErrorSuccess) << name;
    return link.index;
  }
  // Runs the body on a thread inside the namespace, with an interface reader made there.
  void Inside(const std::function<void(NetworkInterfaces&)>& body) {
    ASSERT_TRUE(RunInNamespaceThread(namespace_->name(), [&] {
      uint32_t error = kErrorSuccess;
      auto interfaces = NetworkInterfaces::Open(error);
      ASSERT_TRUE(interfaces) << error;
      body(*interfaces);
    }));
  }

  std::unique_ptr<ScratchNamespace> namespace_;
};

TEST_F(NetworkChangeTest, ReportsLinksComingGoingUpAndDownForBothFamilies) {
  const std::string link = UniqueLinkName('a');
  const std::string peer = UniqueLinkName('b');
  Inside([&](NetworkInterfaces& interfaces) {
    Recorder recorder;
    uint32_t error = kErrorGenFailure;
    auto notification = NetworkChangeNotification::Start(std::nullopt, recorder.Callback(), error);
    ASSERT_TRUE(notification) << error;
    ASSERT_EQ(error, kErrorSuccess);

    Ip({"link", "add", link, "type", "veth", "peer", "name", peer});
    const uint32_t index = IndexOf(interfaces, link);
    ASSERT_TRUE(recorder.WaitFor(Is(index, NetworkChangeKind::kAddInstance, IpFamily::kIpv6)));
    // No initial notification: the namespace's loopback, there before the start, never shows.
    // Each change comes once per family, IPv4 first.
    const auto first = recorder.All();
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[0].change.kind, NetworkChangeKind::kAddInstance);
    EXPECT_EQ(first[1].change.kind, NetworkChangeKind::kAddInstance);
    EXPECT_EQ(first[0].change.family, IpFamily::kIpv4);
    EXPECT_EQ(first[1].change.family, IpFamily::kIpv6);
    EXPECT_EQ(first[0].change.interface_index, first[1].change.interface_index);
    EXPECT_EQ(IndexOf(interfaces, "lo"), 1u);
    for (const auto& seen : first) EXPECT_NE(seen.change.interface_index, 1u);

    // Up with a carrier (both ends up): connected; the peer going down takes the carrier away.
    Ip({"link", "set", peer, "up"});
    Ip({"link", "set", link, "up"});
    EXPECT_TRUE(recorder.WaitFor(
        Is(index, NetworkChangeKind::kParameterChange, IpFamily::kIpv4, true)));
    Ip({"link", "set", peer, "down"});
    EXPECT_TRUE(recorder.WaitFor(
        Is(index, NetworkChangeKind::kParameterChange, IpFamily::kIpv4, false)));

    Ip({"link", "delete", link});
    EXPECT_TRUE(recorder.WaitFor(Is(index, NetworkChangeKind::kDeleteInstance, IpFamily::kIpv4)));
    EXPECT_TRUE(recorder.WaitFor(Is(index, NetworkChangeKind::kDeleteInstance, IpFamily::kIpv6)));
  });
}

TEST_F(NetworkChangeTest, OneFamilyOnlyAndNothingAfterCancellation) {
  const std::string first = UniqueLinkName('a');
  const std::string second = UniqueLinkName('c');
  Inside([&](NetworkInterfaces& interfaces) {
    Recorder cancelled;
    Recorder ipv6_only;
    uint32_t error = kErrorSuccess;
    auto early = NetworkChangeNotification::Start(std::nullopt, cancelled.Callback(), error);
    auto late = NetworkChangeNotification::Start(IpFamily::kIpv6, ipv6_only.Callback(), error);
    ASSERT_TRUE(early && late) << error;

    Ip({"link", "add", first, "type", "veth", "peer", "name", first + "p"});
    const uint32_t first_index = IndexOf(interfaces, first);
    ASSERT_TRUE(cancelled.WaitFor(Is(first_index, NetworkChangeKind::kAddInstance, IpFamily::kIpv4)));
    ASSERT_TRUE(ipv6_only.WaitFor(Is(first_index, NetworkChangeKind::kAddInstance, IpFamily::kIpv6)));

    early.reset();
    const size_t before = cancelled.All().size();
    // Once the live notification has seen the next change, the cancelled one would have too.
    Ip({"link", "add", second, "type", "veth", "peer", "name", second + "p"});
    const uint32_t second_index = IndexOf(interfaces, second);
    ASSERT_TRUE(
        ipv6_only.WaitFor(Is(second_index, NetworkChangeKind::kAddInstance, IpFamily::kIpv6)));
    EXPECT_EQ(cancelled.All().size(), before);
    for (const auto& seen : ipv6_only.All()) EXPECT_EQ(seen.change.family, IpFamily::kIpv6);
  });
}

// The link state by index alone, in this namespace: loopback is there and up, the rest refused.
TEST(ReadLinkOperationallyUp, AnswersForAnExistingIndexOnly) {
  uint32_t error = kErrorSuccess;
  auto interfaces = NetworkInterfaces::Open(error);
  ASSERT_TRUE(interfaces) << error;
  NetworkLink loopback;
  ASSERT_EQ(interfaces->LinkByName("lo", loopback), kErrorSuccess);
  struct Case {
    uint32_t index;
    uint32_t error;
    bool up;
  };
  const Case cases[] = {
      {loopback.index, kErrorSuccess, true},
      {0x7FFFFFF0u, kErrorNotFound, false},  // no such interface
      {0, kErrorInvalidParameter, false},
      {0x80000000u, kErrorInvalidParameter, false},  // beyond the kernel's indexes
  };
  for (const Case& c : cases) {
    bool up = !c.up;
    EXPECT_EQ(ReadLinkOperationallyUp(c.index, up), c.error) << c.index;
    EXPECT_EQ(up, c.up) << c.index;
  }
}

}  // namespace
}  // namespace kivovpn::platform
