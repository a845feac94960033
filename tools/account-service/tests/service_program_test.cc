// The demonstration program as a user starts it: it prints the authority to trust and a demo
// account, and that account signs in over TLS checked against exactly that authority, while the
// console shows the request without its secrets.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "app/model/models.h"
#include "tools/account-service/tests/https_exchange.h"
#include "windows/runner/platform/network/testing/lab_process.h"

namespace kivovpn::account_service {
namespace {

using namespace std::chrono_literals;

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class ServiceProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    output_ = std::filesystem::temp_directory_path() /
              ("kivovpn-account-service-" + std::to_string(::testing::UnitTest::GetInstance()
                                                               ->random_seed()) +
               "-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".out");
    std::filesystem::remove(output_);
  }
  void TearDown() override {
    if (program_) program_->Kill();
    std::filesystem::remove(output_);
  }

  // The program's output once it holds `marker`, or what it printed before it ended or the bound
  // ran out.
  std::string OutputOnce(const std::string& marker) {
    std::string text;
    for (int i = 0; i < 300; ++i) {
      text = ReadAll(output_);
      if (text.find(marker) != std::string::npos) return text;
      if (program_->WaitForExit(100ms)) break;
    }
    return ReadAll(output_);
  }

  std::filesystem::path output_;
  std::unique_ptr<platform::LabProcess> program_;
};

TEST_F(ServiceProgramTest, PrintsItsAuthorityAndADemoAccountThatSignsIn) {
  uint32_t error = 0;
  program_ = platform::LabProcess::Start({KIVOVPN_ACCOUNT_SERVICE_PROGRAM, "--port", "0"}, output_,
                                         error);
  ASSERT_TRUE(program_) << error;
  const std::string banner = OutputOnce("demo account: ");

  const std::string origin = "account service on https://127.0.0.1:";
  const size_t at = banner.find(origin);
  ASSERT_NE(at, std::string::npos) << banner;
  const int port = std::stoi(banner.substr(at + origin.size()));
  ASSERT_GT(port, 0);
  const size_t pem_begin = banner.find("-----BEGIN CERTIFICATE-----");
  const std::string pem_end_marker = "-----END CERTIFICATE-----\n";
  const size_t pem_end = banner.find(pem_end_marker, pem_begin);
  ASSERT_NE(pem_begin, std::string::npos) << banner;
  ASSERT_NE(pem_end, std::string::npos) << banner;
  const std::string authority =
      banner.substr(pem_begin, pem_end + pem_end_marker.size() - pem_begin);

  // "demo account: <e-mail> / <password>"
  const size_t account_at = banner.find("demo account: ") + std::string("demo account: ").size();
  const std::string account = banner.substr(account_at, banner.find('\n', account_at) - account_at);
  const size_t slash = account.find(" / ");
  ASSERT_NE(slash, std::string::npos) << account;
  const std::string email = account.substr(0, slash);
  const std::string password = account.substr(slash + 3);

  // The printed authority is the only trust, and the name checked is the service's.
  const testing::HttpsReply login = testing::Exchange(
      port, authority,
      {"POST", "/v1/auth/login", app::Json{{"email", email}, {"password", password}}.dump(), ""});
  ASSERT_EQ(login.curl_code, 0);
  ASSERT_EQ(login.status, 200) << login.body;
  const app::AuthSession session = app::AuthSession::FromJson(app::Json::parse(login.body));
  const std::string token(session.access_token.begin(), session.access_token.end());
  const testing::HttpsReply me = testing::Exchange(port, authority, {"GET", "/v1/me", "", token});
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(app::UserProfile::FromJson(app::Json::parse(me.body)).email, email);

  // One console line per request: the route and status, never the password or the token.
  const std::string log = OutputOnce("GET /v1/me -> 200");
  EXPECT_NE(log.find("POST /v1/auth/login -> 200"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /v1/me -> 200"), std::string::npos) << log;
  const std::string after_banner = log.substr(banner.size());
  EXPECT_EQ(after_banner.find(password), std::string::npos) << after_banner;
  EXPECT_EQ(after_banner.find(token), std::string::npos) << after_banner;

  // An interrupt ends it cleanly.
  program_->Stop(10s);
  EXPECT_EQ(program_->ExitStatus(), 0);
}

}  // namespace
}  // namespace kivovpn::account_service
