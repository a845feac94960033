/*
 * Runs the NRPT create and delete actions and the DNS apply action against a temporary root, and
 * reads the effect back from etc/resolv.conf. The tests follow a create or delete with an apply,
 * and look at the resolver file only after that step. Failures are checked in three places: the
 * returned ActionResult, the log, and the CommandControl bound for the whole fixture.
 */
#include "windows/runner/service/network/nrpt_dns_actions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/service/network/command_control.h"

namespace kivovpn::network {
namespace {

namespace fs = std::filesystem;

class NrptDnsActions : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.path() / "etc");
    // The unnamed stream is closed at the end of this statement, so the text is in the file before
    // a test reads it.
    std::ofstream(root_.path() / "etc/resolv.conf") << "nameserver 192.0.2.53\n";
  }
  std::string Resolver() {
    std::ifstream in(root_.path() / "etc/resolv.conf");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  platform::TempRoot root_;
  const uint32_t pid_ = platform::CurrentProcessId();
  CommandControl control_;
  // Takes the address of control_, so it must be declared after it. Members are destroyed in
  // reverse order, which ends the binding while the control still exists.
  const ScopedCommandControl bound_{&control_};
  std::ostringstream log_;
};

TEST_F(NrptDnsActions, CreateApplyDeleteApplyRoundTrip) {
  NrptActionCreate create(root_.paths(), {pid_, {}, {"10.8.0.1", "10.8.0.2"}, {},
                                          NrptDnssec::kRequired});
  NrptActionDelete remove(root_.paths(), pid_);
  DnsActionApply apply(root_.paths());
  const std::string pid = std::to_string(pid_);
  EXPECT_EQ(create.ToString(),
            "NRPT::ActionCreate pid=[" + pid + "] domains=[] dns_servers=[10.8.0.1,10.8.0.2] dnssec=[1]");
  EXPECT_EQ(remove.ToString(), "NRPT::ActionDelete pid=[" + pid + "]");
  EXPECT_EQ(apply.ToString(), "DNS::ActionApply");

  ASSERT_FALSE(create.Execute(log_));
  ASSERT_FALSE(apply.Execute(log_));
  // The earlier server must be gone and not merely listed later, or the resolver could still send
  // queries to it.
  EXPECT_EQ(Resolver().find("192.0.2.53"), std::string::npos) << Resolver();
  EXPECT_NE(Resolver().find("nameserver 10.8.0.2"), std::string::npos) << Resolver();
  ASSERT_FALSE(remove.Execute(log_));
  ASSERT_FALSE(apply.Execute(log_));
  // Compared whole, because once the rule is deleted the apply has to bring back the original text
  // exactly, with nothing added.
  EXPECT_EQ(Resolver(), "nameserver 192.0.2.53\n");
  // The leading newline and the joined lines show that a successful delete logs just its own
  // description, directly followed by the result of the apply.
  EXPECT_NE(log_.str().find("\nNRPT::ActionDelete pid=[" + pid + "]\nDNS::ActionApply: successful\n"),
            std::string::npos)
      << log_.str();
  EXPECT_EQ(control_.first_failure_kind.load(), 0u);
}

TEST_F(NrptDnsActions, FailuresBecomeActionFailuresAndApplyRecordsItsKind) {
  // Another process's rules cannot be made or removed in its name.
  const ActionResult not_owner =
      NrptActionCreate(root_.paths(), {pid_ + 1, {".lan"}, {"10.8.0.1"}, {}, {}}).Execute(log_);
  ASSERT_TRUE(not_owner);
  EXPECT_EQ(not_owner->text, "cannot identify NRPT session owner");
  const ActionResult not_owned = NrptActionDelete(root_.paths(), pid_ + 1).Execute(log_);
  ASSERT_TRUE(not_owned);
  EXPECT_EQ(not_owned->text, "cannot identify owned NRPT session");
  EXPECT_EQ(control_.first_failure_kind.load(), 0u);  // the NRPT steps record nothing themselves

  // A resolver file that cannot be replaced.
  ASSERT_FALSE(NrptActionCreate(root_.paths(), {pid_, {}, {"10.8.0.1"}, {}, {}}).Execute(log_));
  fs::remove(root_.path() / "etc/resolv.conf");
  // Puts a directory where the file was. A file cannot be renamed over a directory, and the child
  // "held" keeps it from being removed as an empty one.
  fs::create_directories(root_.path() / "etc/resolv.conf/held");
  const ActionResult failed = DnsActionApply(root_.paths()).Execute(log_);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text, "Windows DNS settings could not be applied");
  EXPECT_NE(log_.str().find("DNS::ActionApply: failed\n"), std::string::npos) << log_.str();
  // The apply step records its own kind, unlike the NRPT steps above. The code is only required to
  // be nonzero.
  EXPECT_EQ(control_.first_failure_kind.load(), 24u);
  EXPECT_NE(control_.first_failure_code.load(), 0u);
}

}  // namespace
}  // namespace kivovpn::network
