// Network commands, owned routes and the stale-route clearing against real links and routes in a
// namespace of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/platform/network/network_interfaces.h"
#include "windows/runner/platform/network/testing/namespace_links.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/network/command_control.h"
#include "windows/runner/service/network/delete_all_routes_action.h"
#include "windows/runner/service/network/owned_route.h"
#include "windows/runner/service/network/run_network_command.h"

namespace kivovpn::network {
namespace {

using platform::kErrorSuccess;

// The machine's time until `reads` reads, then 20 s later: a command's deadline passes while its
// child runs (the third read is the runner's first look after the start).
class JumpingClock : public platform::Clock {
 public:
  explicit JumpingClock(int reads) : reads_left_(reads) {}
  uint64_t NowMs() const override {
    const uint64_t now = platform::SystemClock().NowMs();
    // The post-decrement lets exactly the given number of reads see real time: with 2, the first
    // and second do, and the third and later ones are 20 s ahead.
    return reads_left_-- > 0 ? now : now + 20000;
  }

 private:
  // Mutable because NowMs is const, and atomic so that the count stays right should reads come
  // from different threads.
  mutable std::atomic<int> reads_left_;
};

// Gives each test a namespace and a link of its own. Ip changes that namespace with the ip tool,
// while Inside runs the code under test on a thread placed in it; afterwards the tests compare the
// real routes with what control_ and log_ recorded.
class ActionsInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    namespace_ = platform::ScratchNamespace::Create(reason);
    if (!namespace_) return platform::MissingPrerequisite("no network namespace here: " + reason);
    // A veth pair with both ends up stands for the tunnel adapter.
    link_ = platform::UniqueLinkName('t');
    const std::string peer = platform::UniqueLinkName('p');
    Ip({"link", "add", link_, "type", "veth", "peer", "name", peer});
    // A veth end has no carrier until its peer is up as well, so both are raised.
    Ip({"link", "set", peer, "up"});
    Ip({"link", "set", link_, "up"});
    Ip({"-4", "address", "add", "10.77.0.2/24", "dev", link_});
    // Without nodad the address would stay tentative while duplicate address detection runs, and
    // could not be used at once.
    Ip({"-6", "address", "add", "fd77::2/64", "dev", link_, "nodad"});
    Inside([&] {
      uint32_t error = kErrorSuccess;
      auto interfaces = platform::NetworkInterfaces::Open(error);
      platform::NetworkLink found;
      if (interfaces && interfaces->LinkByName(link_, found) == kErrorSuccess) index_ = found.index;
    });
    // Zero is not a valid interface index, so a failed open or lookup in the block above is caught
    // here.
    ASSERT_NE(index_, 0u);
  }
  void Ip(const std::vector<std::string>& args) {
    std::string output;
    ASSERT_EQ(platform::IpInNamespace(namespace_->name(), args, &output), kErrorSuccess) << output;
  }
  // The bodies capture locals by reference and their results are read straight after the call, so
  // the thread must have finished by the time this returns.
  void Inside(const std::function<void()>& body) {
    ASSERT_TRUE(platform::RunInNamespaceThread(namespace_->name(), body));
  }
  // The destinations of the link's routes, as "10.50.0.0/16".
  std::vector<std::string> Routes() {
    std::vector<std::string> found;
    Inside([&] {
      uint32_t error = kErrorSuccess;
      auto interfaces = platform::NetworkInterfaces::Open(error);
      std::vector<platform::NetworkRoute> routes;
      ASSERT_TRUE(interfaces);
      ASSERT_EQ(interfaces->ListRoutes(routes), kErrorSuccess);
      for (const auto& route : routes) {
        // The peer end is up in the same namespace and can have routes of its own, so only those
        // of link_ are kept.
        if (route.interface_index != index_) continue;
        found.push_back(platform::FormatIpAddress(route.destination.address) + "/" +
                        std::to_string(route.destination.length));
      }
    });
    return found;
  }
  bool HasRoute(const std::string& destination) {
    const auto routes = Routes();
    return std::find(routes.begin(), routes.end(), destination) != routes.end();
  }
  CommandInterface Interface() {
    // An ASSERT inside the lambda leaves only the lambda, so on failure this default value is what
    // the caller gets.
    CommandInterface found;
    Inside([&] {
      uint32_t error = kErrorSuccess;
      auto interfaces = platform::NetworkInterfaces::Open(error);
      ASSERT_TRUE(interfaces);
      const auto interface = CommandInterface::FromIndex(*interfaces, index_);
      ASSERT_TRUE(interface);
      found = *interface;
    });
    return found;
  }
  // The address must be valid text, because the parsed result is dereferenced directly. The
  // command itself is optional, and tests that run it check it first.
  std::optional<NetworkCommand> RouteCommand(CommandStep step, const char* address,
                                             uint8_t length) {
    return NetworkCommand::IpRoute(step,
                                   platform::IpPrefix{*platform::ParseIpAddress(address), length},
                                   Interface(), std::nullopt, std::nullopt);
  }

  std::unique_ptr<platform::ScratchNamespace> namespace_;
  std::string link_;
  uint32_t index_ = 0;
  CommandControl control_;
  std::ostringstream log_;
};

TEST_F(ActionsInNamespace, OwnedRoutesRemoveOnlyWhatTheyCreated) {
  Ip({"-4", "route", "add", "10.50.0.0/16", "dev", link_});
  Ip({"-4", "route", "add", "10.51.0.0/16", "dev", link_});
  ActionList create;
  ActionList remove;
  // Through the netlink layer: one there before, one new, one IPv6 with the system's metric, one
  // that the system loses before the teardown.
  ASSERT_FALSE(AddOwnedRoute(create, remove, "10.50.1.2", 16, index_, "", -1, std::nullopt));
  ASSERT_FALSE(
      AddOwnedRoute(create, remove, "10.60.0.0", 16, index_, "10.77.0.1", 9, std::nullopt));
  ASSERT_FALSE(AddOwnedRoute(create, remove, "fd60::", 32, index_, "", -1, std::nullopt));
  ASSERT_FALSE(AddOwnedRoute(create, remove, "fd61::", 32, index_, "", 0, std::nullopt));
  ASSERT_FALSE(AddOwnedRoute(create, remove, "10.70.0.0", 16, index_, "", -1, std::nullopt));
  // By command: one there before, one new.
  ASSERT_FALSE(AddOwnedRoute(create, remove, "10.51.0.0", 16, index_, "", -1,
                             RouteCommand(CommandStep::kAdd, "10.51.0.0", 16)));
  ASSERT_FALSE(AddOwnedRoute(create, remove, "10.61.0.0", 16, index_, "", -1,
                             RouteCommand(CommandStep::kAdd, "10.61.0.0", 16)));
  Inside([&] {
    ScopedCommandControl bound(&control_);
    EXPECT_TRUE(create.Execute(log_).empty()) << log_.str();
  });
  // Six of seven routes write their line: the command route that was there already writes none.
  std::string six_lines;
  for (int i = 0; i < 6; ++i) six_lines += "Create owned VPN route\n";
  EXPECT_EQ(log_.str(), six_lines);
  for (const char* route :
       {"10.60.0.0/16", "fd60::/32", "fd61::/32", "10.70.0.0/16", "10.61.0.0/16"}) {
    EXPECT_TRUE(HasRoute(route)) << route;
  }
  // Removed without the lists knowing, so the teardown meets a route that is already gone. It must
  // take that as done, since no cleanup failure may be counted below.
  Ip({"-4", "route", "delete", "10.70.0.0/16", "dev", link_});

  remove.set_enable_destroy(true);
  Inside([&] {
    ScopedCommandControl bound(&control_);
    ScopedCleanupMode cleanup;
    remove.Destroy(log_);
  });
  EXPECT_EQ(control_.first_failure_kind, 0u);
  EXPECT_EQ(control_.cleanup_failure_count, 0u) << log_.str();
  EXPECT_TRUE(HasRoute("10.50.0.0/16"));
  EXPECT_TRUE(HasRoute("10.51.0.0/16"));
  for (const char* route :
       {"10.60.0.0/16", "fd60::/32", "fd61::/32", "10.70.0.0/16", "10.61.0.0/16"}) {
    EXPECT_FALSE(HasRoute(route)) << route;
  }
}

TEST_F(ActionsInNamespace, CommandsRecordFailuresAndDeletingWhatIsGoneSucceeds) {
  const auto add = RouteCommand(CommandStep::kAdd, "10.90.0.0", 16);
  const auto remove = RouteCommand(CommandStep::kDelete, "10.90.0.0", 16);
  // Both optionals are dereferenced inside the body below, so an empty one has to stop the test
  // here.
  ASSERT_TRUE(add && remove);
  const CommandInterface interface = Interface();
  Inside([&] {
    ScopedCommandControl bound(&control_);
    EXPECT_EQ(RunNetworkCommand(*add, FailureRecording::kOn).outcome, CommandOutcome::kSucceeded);
    // Adding the same route twice makes ip exit with 2 and "File exists". Unlike the second delete
    // further down, this is a real failure and is recorded.
    const CommandResult again = RunNetworkCommand(*add, FailureRecording::kOn);
    EXPECT_EQ(again.outcome, CommandOutcome::kExitedWithError);
    EXPECT_EQ(again.exit_code, 2u);
    EXPECT_EQ(again.message, "Windows network command failed with exit code 2");
    EXPECT_NE(again.output.find("File exists"), std::string::npos) << again.output;
    EXPECT_EQ(RunNetworkCommand(*remove, FailureRecording::kOn).outcome,
              CommandOutcome::kSucceeded);
    // The route is gone: the second delete exits 2 and still counts as done.
    const CommandResult gone = RunNetworkCommand(*remove, FailureRecording::kOn);
    EXPECT_EQ(gone.outcome, CommandOutcome::kSucceeded);
    EXPECT_EQ(gone.exit_code, 2u);
    // Likewise an address the link does not hold.
    const CommandResult no_address = RunNetworkCommand(
        *NetworkCommand::IpAddr(CommandStep::kDelete, {*platform::ParseIpAddress("10.77.0.9"), 24},
                                interface),
        FailureRecording::kOn);
    EXPECT_EQ(no_address.outcome, CommandOutcome::kSucceeded);
    EXPECT_NE(no_address.exit_code, 0u);
  });
  // The repeated add is the failure on record. The later deletes also exited nonzero, but they
  // counted as done and left these fields alone.
  EXPECT_EQ(control_.first_failure_kind,
            static_cast<uint32_t>(NetworkCommandKind::kCommandRouteAdd));
  EXPECT_EQ(control_.first_failure_code, 2u);
  EXPECT_TRUE(control_.command_failure_seen);
}

TEST_F(ActionsInNamespace, ACommandPastItsDeadlineIsKilledAndRecordedAsTimedOut) {
  const auto add = RouteCommand(CommandStep::kAdd, "10.91.0.0", 16);
  ASSERT_TRUE(add);
  struct Case {
    int clock_reads;
    bool cancel;
    std::string message;
    uint32_t code;
  };
  // With 2 reads the deadline passes once the child is running. With 1 the jump comes a read
  // earlier, before that first look, and the message no longer mentions a timeout although the
  // code still does. With 1000 the jump is out of reach, so the cancel flag alone stops the
  // command and the code becomes the aborted one.
  const Case cases[] = {
      {2, false, "child process cancelled or timed out", platform::kErrorTimeout},
      {1, false, "child process cancelled", platform::kErrorTimeout},
      {1000, true, "child process cancelled", platform::kErrorOperationAborted},
  };
  for (const auto& c : cases) {
    // A fresh control for each case, because the first failure stays on record and would hide the
    // codes of later cases.
    CommandControl control;
    // Set before the command starts, so the outcome does not hang on timing between threads.
    control.cancel_requested = c.cancel;
    const JumpingClock clock(c.clock_reads);
    Inside([&] {
      ScopedCommandControl bound(&control);
      const CommandResult result = RunNetworkCommand(*add, FailureRecording::kOn, clock);
      EXPECT_EQ(result.outcome, CommandOutcome::kFailedToRun);
      EXPECT_EQ(result.message, c.message);
    });
    EXPECT_EQ(control.first_failure_kind,
              static_cast<uint32_t>(NetworkCommandKind::kCommandRouteAdd));
    EXPECT_EQ(control.first_failure_code, c.code) << c.message;
  }
  // In cleanup mode a cancellation request does not stop a command.
  const auto other = RouteCommand(CommandStep::kAdd, "10.92.0.0", 16);
  ASSERT_TRUE(other);
  CommandControl control;
  // The same flag stopped the command in the last case above; the cleanup scope is what lets this
  // one through.
  control.cancel_requested = true;
  Inside([&] {
    ScopedCommandControl bound(&control);
    ScopedCleanupMode cleanup;
    EXPECT_EQ(RunNetworkCommand(*other, FailureRecording::kOn).outcome, CommandOutcome::kSucceeded);
  });
  EXPECT_TRUE(HasRoute("10.92.0.0/16"));
}

TEST_F(ActionsInNamespace, ClearingTheInterfaceDeletesItsRoutesButKeepsLinkLocal) {
  // Three kinds of route for the action to find: on-link IPv4, IPv4 through a gateway with its own
  // metric, and IPv6.
  Ip({"-4", "route", "add", "10.80.0.0/16", "dev", link_});
  Ip({"-4", "route", "add", "10.81.0.0/16", "via", "10.77.0.1", "dev", link_, "metric", "5"});
  Ip({"-6", "route", "add", "fd80::/32", "dev", link_});
  ActionDeleteAllRoutesOnInterface action(index_);
  EXPECT_EQ(action.ToString(),
            "ActionDeleteAllRoutesOnInterface iface_index=" + std::to_string(index_));
  Inside([&] {
    ScopedCommandControl bound(&control_);
    // Execute returns an optional failure, so false means that the clearing succeeded.
    EXPECT_FALSE(action.Execute(log_)) << log_.str();
  });
  EXPECT_EQ(Routes(), std::vector<std::string>{"fe80::/64"});
  EXPECT_EQ(control_.first_failure_kind, 0u);
}

}  // namespace
}  // namespace kivovpn::network
