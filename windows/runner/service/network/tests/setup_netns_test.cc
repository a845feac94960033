// The adapter configuration on a real TUN device in a namespace of the test's own: the lists it
// builds from pushed settings, what running them does to addresses, routes and DNS, and the
// delayed route step.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "windows/runner/platform/core/fakes/clock_fake.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/network/adapter_dns_servers.h"
#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/platform/network/network_interfaces.h"
#include "windows/runner/platform/network/testing/namespace_links.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/platform/network/tun_device.h"
#include "windows/runner/service/network/active_expectation_slot.h"
#include "windows/runner/service/network/command_control.h"
#include "windows/runner/service/network/dco_adapter_free.h"
#include "windows/runner/service/network/network_contract.h"
#include "windows/runner/service/network/setup.h"
#include "windows/runner/service/network/testing/manual_setup_timer.h"

namespace kivovpn::network {
namespace {

namespace fs = std::filesystem;
using platform::kErrorSuccess;
using Texts = std::vector<std::string>;

// Seeds resolv.conf in SetUp; after a teardown the file must equal it byte for byte.
constexpr char kOriginalResolver[] = "nameserver 192.0.2.53\n";

// The pushed settings of a full tunnel (redirect-gateway, so the DNS entry's domains still give
// the catch-all rule) or, without redirect-gateway and exclude routes, a split one.
enum class Redirect : uint8_t { kAll, kNone };

// Builds settings for both families with two tunnel addresses and two pushed routes. kAll adds the
// redirect flags and one exclude route per family but leaves the IPv6 redirect off;
// EstablishInNamespace turns that on. Tests take the result and change single fields.
ovpn::TunBuilderCapture Capture(Redirect redirect) {
  ovpn::TunBuilderCapture capture;
  capture.remote_address = {"198.18.0.1", false};
  capture.tunnel_addresses = {{"10.8.0.2", 24, "10.8.0.1", false, false, -1},
                              {"fd00:8::2", 64, "fd00:8::1", true, false, -1}};
  // Positions in tunnel_addresses: 0 is the IPv4 entry and 1 the IPv6 entry. A value of -1 means
  // the family has no address, as RefusesSettingsItCannotApply uses it.
  capture.tunnel_address_index_ipv4 = 0;
  capture.tunnel_address_index_ipv6 = 1;
  capture.add_routes = {{"10.20.0.0", 16, -1, false}, {"fd00:20::", 48, 5, true}};
  capture.dns_options.from_dhcp_options = true;
  capture.dns_options.search_domains = {"corp.example"};
  // The key is the server's priority, lower first. "corp.example" comes out in the rule as
  // ".corp.example", while ".lan" already has its dot.
  capture.dns_options.servers[0] = {{{"10.8.0.1", 0}}, {"corp.example", ".lan"}, {}, {}};
  if (redirect == Redirect::kAll) {
    capture.reroute_gw = {true, false, ovpn::kRedirectEnable | ovpn::kRedirectDef1};
    capture.exclude_routes = {{"203.0.113.0", 24, -1, false}, {"2001:db8:5::", 48, -1, true}};
  }
  return capture;
}

Texts ToStrings(const ActionList& list) {
  Texts texts;
  for (const auto& action : list.actions()) texts.push_back(action->ToString());
  return texts;
}

// Gives each test a network namespace with a veth uplink, a real TUN device and a temporary root
// for its files. A test fills create_ and remove_ through Configure, carries them out with Run,
// and looks at the result through Routes, TunAddresses and Resolver. Work on the network goes
// through Inside or Ip, because a namespace is entered per thread and the test's own thread stays
// outside.
class SetupInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    namespace_ = platform::ScratchNamespace::Create(reason);
    // Leaves SetUp early with namespace_ null, which is why TearDown tests it before using it.
    if (!namespace_) return platform::MissingPrerequisite("no network namespace here: " + reason);
    // The machine's own network: an uplink with a default route, the way to the VPN server.
    uplink_ = platform::UniqueLinkName('u');
    const std::string peer = platform::UniqueLinkName('p');
    Ip({"link", "add", uplink_, "type", "veth", "peer", "name", peer});
    // A veth end has carrier only while its peer is up, so both ends are raised.
    Ip({"link", "set", peer, "up"});
    Ip({"link", "set", uplink_, "up"});
    Ip({"-4", "address", "add", "192.0.2.2/24", "dev", uplink_});
    Ip({"-4", "route", "add", "default", "via", "192.0.2.1", "dev", uplink_});
    Inside([&] {
      uint32_t error = kErrorSuccess;
      tun_ = platform::TunDevice::Open(platform::UniqueLinkName('t'), 1500, error);
      ASSERT_TRUE(tun_) << error;
      interfaces_ = platform::NetworkInterfaces::Open(error);
      ASSERT_TRUE(interfaces_) << error;
    });
    // An ASSERT inside the lambda leaves only the lambda, so the result is tested again here
    // before tun_ is dereferenced.
    ASSERT_TRUE(tun_ && interfaces_);
    adapter_ = {tun_->index(), tun_->name()};
    fs::create_directories(root_.path() / "etc");
    std::ofstream(root_.path() / "etc/resolv.conf", std::ios::binary) << kOriginalResolver;
    setup_ = network::Setup::Create(root_.paths(), timer_);
  }
  void TearDown() override {
    timer_->Cancel();  // as the teardown does: the armed step holds the setup
    if (!namespace_) return;
    // Both were opened on a thread in the namespace and are closed in it as well, the interface
    // table before the device.
    Inside([&] {
      interfaces_.reset();
      tun_.reset();
    });
  }
  void Ip(const Texts& args) {
    std::string output;
    ASSERT_EQ(platform::IpInNamespace(namespace_->name(), args, &output), kErrorSuccess) << output;
  }
  // Callers capture by reference and read the results right after the call, so it may return only
  // once body has finished.
  void Inside(const std::function<void()>& body) {
    ASSERT_TRUE(platform::RunInNamespaceThread(namespace_->name(), body));
  }
  // An empty result means the settings were accepted. The actions go to create_ and remove_, which
  // a test that configures again empties first, to see one case's actions alone.
  void Configure(const ovpn::TunBuilderCapture& capture) {
    Inside([&] {
      ASSERT_FALSE(setup_->ConfigureAdapter(*interfaces_, capture, adapter_, create_, remove_, log_));
    });
  }
  // Runs the list in the namespace under the session's control; the actions that failed.
  Texts Run(ActionList& list) {
    Texts failed;
    Inside([&] {
      // Bound inside the lambda for as long as the list runs, so that failure kinds land in
      // control_, where the tests read them.
      const ScopedCommandControl bound(&control_);
      for (const auto& action : list.ExecuteCollectFailed(log_)) failed.push_back(action->ToString());
    });
    return failed;
  }
  // "destination dev-name" of every route in the main table, as "10.20.0.0/16 <link>".
  Texts Routes() {
    Texts found;
    std::vector<platform::NetworkRoute> routes;
    EXPECT_EQ(interfaces_->ListRoutes(routes), kErrorSuccess);
    for (const auto& route : routes) {
      // Link names differ from run to run, so a route is marked "tun" or "other". The latter
      // covers the uplink and the loopback interface alike.
      const std::string device = route.interface_index == adapter_.index ? "tun" : "other";
      found.push_back(platform::FormatIpAddress(route.destination.address) + "/" +
                      std::to_string(route.destination.length) + " " + device);
    }
    return found;
  }
  bool HasRoute(const std::string& route) {
    const Texts routes = Routes();
    return std::find(routes.begin(), routes.end(), route) != routes.end();
  }
  Texts TunAddresses() {
    Texts found;
    std::vector<platform::UnicastAddress> addresses;
    EXPECT_EQ(interfaces_->ListUnicastAddresses(addresses), kErrorSuccess);
    for (const auto& address : addresses) {
      if (address.interface_index != adapter_.index) continue;
      // Addresses starting with 0xfe are left out, which takes in the link-local fe80::/10; the
      // tunnel's own fd00:8::2 starts with 0xfd and stays.
      if (address.address.address.family == platform::IpFamily::kIpv6 &&
          address.address.address.bytes[0] == 0xfe) {
        continue;  // the kernel's own link-local address
      }
      found.push_back(platform::FormatIpAddress(address.address.address) + "/" +
                      std::to_string(address.address.length));
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  std::string Resolver() {
    std::ifstream in(root_.path() / "etc/resolv.conf", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Declared first and so destroyed last, after the device and the interface table that live in
  // it.
  std::unique_ptr<platform::ScratchNamespace> namespace_;
  std::string uplink_;
  std::unique_ptr<platform::TunDevice> tun_;
  std::unique_ptr<platform::NetworkInterfaces> interfaces_;
  CommandInterface adapter_;
  platform::TempRoot root_;
  // Tests move time by calling Advance. The timer is built on this clock, so the clock has to be
  // declared before it.
  platform::FakeClock clock_;
  std::shared_ptr<testing::ManualSetupTimer> timer_ =
      std::make_shared<testing::ManualSetupTimer>(clock_);
  std::shared_ptr<network::Setup> setup_;
  ActionList create_;
  ActionList remove_;
  CommandControl control_;
  std::ostringstream log_;
};

// Compares the texts of the built actions for four settings without running them. The order is
// part of the expectation: the link and the addresses come before the routes, and a flush of the
// resolver cache closes both lists.
TEST_F(SetupInNamespace, BuildsTheListsInOrder) {
  const std::string tun = adapter_.name;
  const std::string index = std::to_string(adapter_.index);
  const std::string pid = std::to_string(platform::CurrentProcessId());
  const std::string route = "Create owned VPN route";
  const std::string unroute = "Remove owned VPN route";
  auto blocked = Capture(Redirect::kNone);
  blocked.block_ipv6 = true;
  // DNS options: the TLS server comes first by priority but cannot be used.
  auto options = Capture(Redirect::kNone);
  options.dns_options.from_dhcp_options = false;
  options.dns_options.servers.clear();
  options.dns_options.servers[5] = {{{"10.8.0.53", 0}}, {}, {}, ovpn::DnsTransport::kTls};
  options.dns_options.servers[10] = {{{"10.8.0.1", 53}}, {"corp.example"}, ovpn::DnsSecurity::kYes,
                                     ovpn::DnsTransport::kPlain};
  const std::string link_up = "/bin/ip link set dev " + tun + " up";
  const std::string add4 = "/bin/ip -4 address add 10.8.0.2/24 dev " + tun;
  const std::string add6 = "/bin/ip -6 address add fd00:8::2/64 dev " + tun;
  const std::string delete4 = "/bin/ip -4 address delete 10.8.0.2/24 dev " + tun;
  const std::string delete6 = "/bin/ip -6 address delete fd00:8::2/64 dev " + tun;
  const std::string nrpt_delete = "NRPT::ActionDelete pid=[" + pid + "]";
  const std::string suffix = "Set adapter domain suffix iface_index=[" + index + "] suffix=[corp.example]";
  const std::string no_suffix = "Set adapter domain suffix iface_index=[" + index + "] suffix=[]";
  const std::string flush = "/usr/bin/resolvectl flush-caches";
  const std::string split_rule = "NRPT::ActionCreate pid=[" + pid +
                                 "] domains=[.corp.example,.lan] dns_servers=[10.8.0.1] dnssec=[0]";
  struct Case {
    const char* what;
    ovpn::TunBuilderCapture capture;
    Texts create, remove;
    bool adapter_dns;
  };
  // In the full tunnel seven routes are created: one for fd00:8::/64, two pushed, one exclude, one
  // bypass and two halves of the IPv4 space; the remove list holds as many. Removal follows the
  // create order rather than its reverse, and leaves the link up. Adapter DNS servers are set only
  // in the full tunnel, together with the catch-all rule. With DNS options the domain suffix comes
  // before DNS::ActionApply in both lists, elsewhere after it.
  const Case cases[] = {
      {"full tunnel",
       Capture(Redirect::kAll),
       {link_up, add4, add6,
        route,         // fd00:8::/64 via fe80::8
        route, route,  // the pushed routes
        route,         // the IPv4 exclude route; the IPv6 one is skipped
        route,         // the bypass route to the server
        route, route,  // 0.0.0.0/1 and 128.0.0.0/1
        "Set adapter DNS servers iface_index=[" + index + "] dns_servers=[10.8.0.1]",
        "NRPT::ActionCreate pid=[" + pid + "] domains=[] dns_servers=[10.8.0.1] dnssec=[0]",
        "DNS::ActionApply", suffix, flush},
       {delete4, delete6, unroute, unroute, unroute, unroute, unroute, unroute, unroute,
        "Clear adapter DNS servers iface_index=[" + index + "]", nrpt_delete, "DNS::ActionApply",
        no_suffix, flush},
       true},
      {"split tunnel",
       Capture(Redirect::kNone),
       {link_up, add4, add6, route, route, route, split_rule, "DNS::ActionApply", suffix, flush},
       {delete4, delete6, unroute, unroute, unroute, nrpt_delete, "DNS::ActionApply", no_suffix,
        flush},
       false},
      {"IPv6 blocked: three loopback routes, no IPv6 address or route",
       blocked,
       {link_up, add4, route, route, route, route, split_rule, "DNS::ActionApply", suffix, flush},
       {delete4, unroute, unroute, unroute, unroute, nrpt_delete, "DNS::ActionApply", no_suffix,
        flush},
       false},
      {"DNS options",
       options,
       {link_up, add4, add6, route, route, route,
        "NRPT::ActionCreate pid=[" + pid +
            "] domains=[.corp.example] dns_servers=[10.8.0.1] dnssec=[1]",
        suffix, "DNS::ActionApply", flush},
       {delete4, delete6, unroute, unroute, unroute, nrpt_delete, no_suffix, "DNS::ActionApply",
        flush},
       false},
  };
  for (const auto& c : cases) {
    // Each case starts with empty lists and an empty log, so neither actions nor the note of an
    // earlier case are counted.
    create_ = ActionList();
    remove_ = ActionList();
    log_.str("");
    Configure(c.capture);
    EXPECT_EQ(ToStrings(create_), c.create) << c.what;
    EXPECT_EQ(ToStrings(remove_), c.remove) << c.what;
    EXPECT_EQ(setup_->adapter_dns_added(), c.adapter_dns) << c.what;
    EXPECT_TRUE(setup_->nrpt_rule_added()) << c.what;
    // The note must appear exactly when exclude routes were pushed, which here is the full tunnel.
    EXPECT_EQ(log_.str().find("NOTE: exclude IPv6 routes not currently supported\n") !=
                  std::string::npos,
              !c.capture.exclude_routes.empty())
        << c.what;
  }
}

TEST_F(SetupInNamespace, RefusesSettingsItCannotApply) {
  auto no_ipv4 = Capture(Redirect::kNone);
  no_ipv4.tunnel_address_index_ipv4 = -1;
  auto no_gateway = Capture(Redirect::kAll);
  no_gateway.remote_address = {"fd00:99::1", true};  // no IPv6 route toward it
  auto tls_only = Capture(Redirect::kNone);
  tls_only.dns_options.from_dhcp_options = false;
  // Neither entry can serve: this one has port 853, and the default entry at 0 is switched to TLS
  // below.
  tls_only.dns_options.servers[5] = {{{"10.8.0.53", 853}}, {}, {}, {}};
  tls_only.dns_options.servers[0].transport = ovpn::DnsTransport::kTls;
  struct Case {
    const ovpn::TunBuilderCapture& capture;
    const char* failure;
  };
  const Case cases[] = {
      {no_ipv4, "IPv4 routes pushed without IPv4 ifconfig"},
      {no_gateway, "redirect-gateway error: cannot find gateway for bypass route"},
      {tls_only, "no applicable DNS server config found"},
  };
  for (const auto& c : cases) {
    Inside([&] {
      ActionList create;
      ActionList remove;
      const ActionResult result =
          setup_->ConfigureAdapter(*interfaces_, c.capture, adapter_, create, remove, log_);
      ASSERT_TRUE(result);
      EXPECT_EQ(result->text, c.failure);
    });
  }
}

TEST_F(SetupInNamespace, TheListsApplyTheTunnelAndUndoItButNotWhatWasThereBefore) {
  // A route to the excluded network that the machine had already.
  Ip({"-4", "route", "add", "203.0.113.0/24", "via", "192.0.2.1", "dev", uplink_});
  Configure(Capture(Redirect::kAll));
  ASSERT_EQ(Run(create_), Texts{});
  EXPECT_EQ(control_.first_failure_kind.load(), 0u);

  Inside([&] {
    EXPECT_EQ(TunAddresses(), (Texts{"10.8.0.2/24", "fd00:8::2/64"}));
    // The two /1 routes together cover all of IPv4 and win over the default route by their longer
    // prefix, so that route can stay untouched. The /32 to the server goes by the uplink;
    // otherwise the tunnel's own packets would be sent into the tunnel.
    for (const char* route : {"10.20.0.0/16 tun", "fd00:20::/48 tun", "fd00:8::/64 tun",
                              "0.0.0.0/1 tun", "128.0.0.0/1 tun", "198.18.0.1/32 other",
                              "203.0.113.0/24 other"}) {
      EXPECT_TRUE(HasRoute(route)) << route;
    }
  });
  const platform::AdapterDnsServers store(root_.paths());
  std::vector<platform::IpAddress> servers;
  ASSERT_EQ(store.Get(adapter_.index, servers), kErrorSuccess);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(platform::FormatIpAddress(servers[0]), "10.8.0.1");
  std::string domain;
  ASSERT_EQ(store.GetDomain(adapter_.index, domain), kErrorSuccess);
  EXPECT_EQ(domain, "corp.example");
  EXPECT_NE(Resolver().find("nameserver 10.8.0.1"), std::string::npos) << Resolver();
  EXPECT_EQ(Resolver().find("192.0.2.53"), std::string::npos) << Resolver();

  ASSERT_EQ(Run(remove_), Texts{});
  Inside([&] {
    EXPECT_EQ(TunAddresses(), Texts{});
    for (const char* route : {"10.20.0.0/16 tun", "fd00:20::/48 tun", "0.0.0.0/1 tun",
                              "128.0.0.0/1 tun", "198.18.0.1/32 other"}) {
      EXPECT_FALSE(HasRoute(route)) << route;
    }
    EXPECT_TRUE(HasRoute("203.0.113.0/24 other"));
    EXPECT_TRUE(HasRoute("0.0.0.0/0 other"));
  });
  ASSERT_EQ(store.Get(adapter_.index, servers), kErrorSuccess);
  EXPECT_TRUE(servers.empty());
  ASSERT_EQ(store.GetDomain(adapter_.index, domain), kErrorSuccess);
  EXPECT_EQ(domain, "");
  EXPECT_EQ(Resolver(), kOriginalResolver);
  EXPECT_EQ(control_.last_cleanup_failure_kind.load(), 0u);
}

TEST_F(SetupInNamespace, BlockedIpv6RangesGoToTheLoopbackInterfaceUntilTeardown) {
  auto blocked = Capture(Redirect::kNone);
  blocked.block_ipv6 = true;
  Configure(blocked);
  ASSERT_EQ(Run(create_), Texts{});
  // 2000::/4 and 3000::/4 together make 2000::/3, the global unicast range, and fc00::/7 is the
  // unique local one. Loopback shows as "other" since it is not the TUN device.
  const char* ranges[] = {"2000::/4 other", "3000::/4 other", "fc00::/7 other"};
  Inside([&] {
    EXPECT_EQ(TunAddresses(), Texts{"10.8.0.2/24"});
    for (const char* range : ranges) EXPECT_TRUE(HasRoute(range)) << range;
  });
  ASSERT_EQ(Run(remove_), Texts{});
  Inside([&] {
    for (const char* range : ranges) EXPECT_FALSE(HasRoute(range)) << range;
  });
}

TEST_F(SetupInNamespace, TheDelayedRouteStepRunsAfterFiveSecondsUnlessCancelled) {
  Configure(Capture(Redirect::kNone));
  ASSERT_EQ(Run(create_), Texts{});
  // The default route through the tunnel gateway that the delayed step takes away.
  const Texts default_route = {"-4", "route", "add", "default", "via", "10.8.0.1", "dev",
                               adapter_.name, "metric", "50"};
  // Metric 50 lets this route stand beside the uplink's default, which has metric 0; with equal
  // metrics the kernel would refuse the second one.
  Ip(default_route);

  // Watches the setup without holding it, so the test can tell when the step lets go.
  std::weak_ptr<network::Setup> kept = setup_;
  setup_.reset();  // the armed step alone keeps the setup alive
  // One millisecond short of the delay nothing may run; the single millisecond added further down
  // makes the step due. This fixes the boundary on both sides.
  clock_.Advance(kDelayedRouteStepMs - 1);
  Inside([&] { EXPECT_FALSE(timer_->Poll()); });
  EXPECT_FALSE(kept.expired());
  Inside([&] { EXPECT_TRUE(HasRoute("0.0.0.0/0 tun")); });
  clock_.Advance(1);
  Inside([&] {
    // The step changes routes when it runs, so the timer is polled inside the namespace.
    EXPECT_TRUE(timer_->Poll());
    EXPECT_FALSE(HasRoute("0.0.0.0/0 tun"));
    // The uplink's default route has the same destination and must survive the step.
    EXPECT_TRUE(HasRoute("0.0.0.0/0 other"));
  });
  EXPECT_TRUE(kept.expired());

  // A teardown within the five seconds: the step never runs.
  setup_ = network::Setup::Create(root_.paths(), timer_);
  ActionList create;
  ActionList remove;
  Inside([&] {
    ASSERT_FALSE(setup_->ConfigureAdapter(*interfaces_, Capture(Redirect::kNone), adapter_, create,
                                          remove, log_));
  });
  Ip(default_route);
  setup_->CancelDelayedRouteStep();
  // The full delay passes; had the step stayed armed, it would be due now and take the route away.
  clock_.Advance(kDelayedRouteStepMs);
  Inside([&] {
    EXPECT_FALSE(timer_->Poll());
    EXPECT_TRUE(HasRoute("0.0.0.0/0 tun"));
  });
}

}  // namespace
}  // namespace kivovpn::network

namespace kivovpn::network {
namespace {

// Establish and Destroy as the engine drives them: under the session's control, with the
// contract the connect request fixed and the session's expectation slot bound.
class EstablishInNamespace : public SetupInNamespace {
 protected:
  void SetUp() override {
    SetupInNamespace::SetUp();
    pull_ = Capture(Redirect::kAll);
    // With this on, the default halves for IPv6, ::/1 and 8000::/1, are expected as well.
    pull_.reroute_gw.ipv6 = true;
  }
  void Contract(const std::string& ipv4) {
    ASSERT_TRUE(BuildNetworkContract({ipv4, "fd00:8::2/64"}, Ipv6Tunnel::kEnabled, {"10.8.0.1"},
                                     &control_));
  }
  // Both scopes are opened inside the lambda and close when it ends: failures land in control_,
  // and the expected network state in slot_. An empty result means success.
  ActionResult Establish() {
    ActionResult result;
    Inside([&] {
      const ScopedCommandControl bound(&control_);
      const ScopedExpectationSlot published(&slot_);
      result = setup_->Establish(*interfaces_, pull_, adapter_, log_);
    });
    return result;
  }
  void Destroy() {
    Inside([&] {
      const ScopedCommandControl bound(&control_);
      setup_->Destroy(log_);
    });
  }
  Texts TunRoutes() {
    Texts found;
    Inside([&] {
      for (const auto& route : Routes()) {
        if (route.ends_with(" tun")) found.push_back(route);
      }
    });
    return found;
  }

  ovpn::TunBuilderCapture pull_;
  TunnelExpectationSlot slot_;
};

// The adapter the engine may take: only one with nothing on it but what the system adds itself.
TEST_F(SetupInNamespace, AnAdapterIsFreeOnlyWithTheSystemsOwnAddressesAndRoutes) {
  const auto is_free = [&] {
    bool result = false;
    Inside([&] { result = IsDcoAdapterFree(*interfaces_, adapter_.index); });
    return result;
  };
  EXPECT_TRUE(is_free());
  Inside([&] {
    // Index 0 and kNoVpnInterface name no adapter and must not count as a free one.
    EXPECT_FALSE(IsDcoAdapterFree(*interfaces_, 0));
    EXPECT_FALSE(IsDcoAdapterFree(*interfaces_, kNoVpnInterface));
  });
  // A link-local address with its on-link route is the system's own kind.
  Ip({"-4", "address", "add", "169.254.7.7/16", "dev", adapter_.name});
  EXPECT_TRUE(is_free());
  Ip({"-4", "route", "add", "169.254.9.0/24", "via", "169.254.7.1", "dev", adapter_.name});
  EXPECT_FALSE(is_free());
  Ip({"-4", "route", "delete", "169.254.9.0/24", "dev", adapter_.name});
  EXPECT_TRUE(is_free());
  // What an earlier session left: a tunnel address.
  Ip({"-4", "address", "add", "10.8.0.2/24", "dev", adapter_.name});
  EXPECT_FALSE(is_free());
}

TEST_F(EstablishInNamespace, AppliesThePushedSettingsAndTheLiveSystemShowsThem) {
  // A route to the excluded network that the machine had already.
  Ip({"-4", "route", "add", "203.0.113.0/24", "via", "192.0.2.1", "dev", uplink_});
  // The same address as in Capture, so the contract holds and Establish goes through to the live
  // checks.
  Contract("10.8.0.2/24");
  ASSERT_FALSE(Establish()) << Establish()->text << "\n" << log_.str();
  EXPECT_EQ(control_.first_failure_kind.load(), 0u);
  EXPECT_EQ(control_.network_check_mask.load(), 0u);
  EXPECT_EQ(control_.addresses_expected.load(), 2u);
  EXPECT_EQ(control_.addresses_present.load(), 2u);
  EXPECT_EQ(control_.addresses_duplicate.load(), 0u);
  Inside([&] {
    EXPECT_EQ(TunAddresses(), (Texts{"10.8.0.2/24", "fd00:8::2/64"}));
    for (const char* route : {"0.0.0.0/1 tun", "128.0.0.0/1 tun", "::/1 tun", "8000::/1 tun"}) {
      EXPECT_TRUE(HasRoute(route)) << route;
    }
  });
  EXPECT_NE(Resolver().find("nameserver 10.8.0.1"), std::string::npos) << Resolver();

  // The published expectation holds addresses without their prefix length, and as routes only the
  // default halves, not the pushed networks, the tunnel subnet or the bypass.
  const TunnelNetworkExpectation published = slot_.Snapshot();
  EXPECT_EQ(published.interface_index, adapter_.index);
  EXPECT_EQ(published.addresses, (Texts{"10.8.0.2", "fd00:8::2"}));
  EXPECT_EQ(published.routes, (Texts{"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}));
  EXPECT_EQ(published.dns_servers, Texts{"10.8.0.1"});
  EXPECT_EQ(published.dns_check_mode, static_cast<uint32_t>(DnsCheckMode::kBoth));
  EXPECT_FALSE(published.nrpt_rule_name.empty());

  Destroy();
  EXPECT_EQ(setup_->vpn_interface_index(), kNoVpnInterface);
  EXPECT_EQ(TunRoutes(), Texts{});
  Inside([&] {
    EXPECT_EQ(TunAddresses(), Texts{});
    EXPECT_TRUE(HasRoute("203.0.113.0/24 other"));
    EXPECT_TRUE(HasRoute("0.0.0.0/0 other"));
  });
  EXPECT_EQ(Resolver(), kOriginalResolver);
  EXPECT_EQ(control_.last_cleanup_failure_kind.load(), 0u);
  // An empty list here means that no undo step was left for later.
  EXPECT_TRUE(control_.deferred_cleanup.empty());
  // Nothing left to undo, and nothing set up at all: both are no-ops.
  Destroy();
  auto fresh = network::Setup::Create(root_.paths(), timer_);
  Inside([&] { fresh->Destroy(log_); });
  EXPECT_EQ(fresh->vpn_interface_index(), kNoVpnInterface);
  EXPECT_TRUE(control_.deferred_cleanup.empty());
}

TEST_F(EstablishInNamespace, APushedAddressOffTheContractChangesNothing) {
  Contract("10.8.0.3/24");
  const ActionResult result = Establish();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "activation network contract mismatch");
  EXPECT_EQ(control_.first_failure_kind.load(),
            static_cast<uint32_t>(NetworkCommandKind::kPostconditionAddress));
  EXPECT_EQ(control_.first_failure_code.load(), kNetworkMismatchCode);
  EXPECT_EQ(control_.network_check_mask.load(), kNetworkCheckAddresses);
  Inside([&] { EXPECT_EQ(TunAddresses(), Texts{}); });
  EXPECT_EQ(TunRoutes(), Texts{});
  EXPECT_EQ(Resolver(), kOriginalResolver);
  EXPECT_EQ(slot_.Snapshot().generation, 0u);
}

TEST_F(EstablishInNamespace, AFailureAfterChangesBeganUndoesThemAndKeepsTheFirstKind) {
  // The first DNS server by priority (a TLS one) is what the contract and the check expect, but
  // the rule can only hold the plain one after it: the live system does not show the contract.
  auto tls_first = pull_;
  tls_first.dns_options.from_dhcp_options = false;
  tls_first.dns_options.servers.clear();
  tls_first.dns_options.servers[5] = {{{"10.8.0.53", 853}}, {}, {}, ovpn::DnsTransport::kTls};
  tls_first.dns_options.servers[10] = {{{"10.8.0.1", 53}}, {}, {}, ovpn::DnsTransport::kPlain};
  struct Case {
    const char* what;
    ovpn::TunBuilderCapture pull;
    const char* dns_server;
    uint32_t rule_owner;  // a process other than this one: the rule cannot be made or removed
    const char* failure;
    NetworkCommandKind kind;
    uint32_t code;
    size_t deferred;  // teardown steps left for later
  };
  const Case cases[] = {
      {"postcondition", tls_first, "10.8.0.53", 0,
       "Windows network configuration postconditions failed",
       NetworkCommandKind::kPostconditionDns, kNetworkMismatchCode, 0},
      {"create action", pull_, "10.8.0.1", 1, "Windows network configuration failed",
       NetworkCommandKind::kSetupActions, 1, 1},
  };
  for (const auto& c : cases) {
    // The first failure is kept once set, so the fields are cleared; otherwise the second case
    // would still show the kind of the first.
    control_.first_failure_kind = 0;
    control_.first_failure_code = 0;
    pull_ = c.pull;
    ASSERT_TRUE(BuildNetworkContract({"10.8.0.2/24", "fd00:8::2/64"}, Ipv6Tunnel::kEnabled,
                                     {c.dns_server}, &control_));
    setup_->set_rule_owner_pid(c.rule_owner);
    const ActionResult result = Establish();
    ASSERT_TRUE(result) << c.what;
    EXPECT_EQ(result->text, c.failure) << c.what;
    EXPECT_EQ(control_.first_failure_kind.load(), static_cast<uint32_t>(c.kind)) << c.what;
    EXPECT_EQ(control_.first_failure_code.load(), c.code) << c.what;
    EXPECT_EQ(TunRoutes(), Texts{}) << c.what;
    Inside([&] { EXPECT_EQ(TunAddresses(), Texts{}) << c.what; });
    EXPECT_EQ(Resolver(), kOriginalResolver) << c.what;
    // The list is not emptied between the cases, so their order counts: the one that leaves 0
    // steps comes before the one that leaves 1.
    EXPECT_EQ(control_.deferred_cleanup.size(), c.deferred) << c.what;
  }
}

}  // namespace
}  // namespace kivovpn::network
