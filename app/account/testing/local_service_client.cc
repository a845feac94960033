/*
 * Gives a test's client its own folder, certificate file and settings for reaching the in-process
 * service. The constructor makes the folder, Start brings the service up and then writes its
 * authority there, and the two settings builders put the service's port into the address. The
 * destructor stops the service before it deletes the folder.
 */
#include "app/account/testing/local_service_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>

namespace kivovpn::app::testing {

LocalServiceForClient::LocalServiceForClient() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // A parameterised test's name holds a '/', which would make the folder two, only the inner
  // one removed at the end.
  std::string name = test != nullptr ? test->name() : "outside_a_test";
  std::replace(name.begin(), name.end(), '/', '.');
  folder_ = std::filesystem::temp_directory_path() /
            ("account_client_" + std::to_string(std::random_device{}()) + "_" + name);
  std::filesystem::create_directories(folder_);
}

LocalServiceForClient::~LocalServiceForClient() {
  service_.Stop();
  std::error_code ignored;
  // The error_code form reports a failed removal instead of throwing, as an exception leaving the
  // destructor would end the process.
  std::filesystem::remove_all(folder_, ignored);
}

void LocalServiceForClient::Start() {
  service_.Start();
  std::ofstream(ca_bundle()) << service_.AuthorityPem();
}

ApiClientSettings LocalServiceForClient::ByName() const {
  return ApiClientSettings{.base_uri = "https://localhost:" + std::to_string(service_.Port()),
                           .builtin_origin = "https://api.kivo.test",
                           .ca_bundle = ca_bundle()};
}

ApiClientSettings LocalServiceForClient::AsBuiltIn() const {
  const std::string origin = "https://api.kivo.test:" + std::to_string(service_.Port());
  return ApiClientSettings{.base_uri = origin, .builtin_origin = origin, .ca_bundle = ca_bundle()};
}

}  // namespace kivovpn::app::testing
