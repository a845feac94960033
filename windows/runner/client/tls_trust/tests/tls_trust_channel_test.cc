/*
 * Drives the channel from call to answer with a real worker thread and certificates issued on the
 * spot. A call either gets its refusal before Call returns or stays open until the test waits for
 * the worker's post and runs DeliverResults. Answers are kept by call index, so a test can tell an
 * open call from an answered one. The later tests destroy or rebuild the channel to see what
 * becomes of open calls, of a verification in progress and of calls made without a window.
 */
#include "windows/runner/client/tls_trust/tls_trust_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/test_pki/test_chain_pki.h"
#include "windows/runner/client/host/testing/recording_window.h"
#include "windows/runner/engine/public/messenger_pair.h"
#include "windows/runner/engine/public/method_channel.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::client {
namespace {

using codec::TypedValue;
using codec::TypedValueMap;
using engine::MethodResponse;
using Kind = engine::MethodResponse::Kind;

constexpr char kApiHost[] = "api.kivovpn.test";
using testing::RecordingWindow;

// Both values are TypedValue, not bytes and string, so that a test can send a wrong type or a null
// in either place.
TypedValue Request(TypedValue certificate, TypedValue host = TypedValue(kApiHost)) {
  TypedValueMap map;
  map.emplace("certificate_der", std::move(certificate));
  map.emplace("hostname", std::move(host));
  return TypedValue(std::move(map));
}

// The channel on the host's end of a real messenger with a trust store holding one root; the
// test plays the application module and the main window's message loop.
class TlsTrustChannelTest : public ::testing::Test {
 protected:
  // Runs after channel_ is built, which is early enough: the worker verifies nothing until a first
  // call comes.
  TlsTrustChannelTest() { test_pki::WriteBundle(settings_.store.bundle, {&root_certificate_}); }

  // Calls from the module's end; the answer, if one has come, lands in `answers_[index]`.
  size_t Call(std::string_view method, TypedValue arguments) {
    // The slot must exist before the call goes out, as a refusal is written to it inside
    // InvokeMethod. The callback keeps an index, not a reference, because later calls may
    // reallocate the vector.
    const size_t index = answers_.size();
    answers_.emplace_back();
    app_.InvokeMethod(method, std::move(arguments),
                      [this, index](MethodResponse response) { answers_[index] = response; });
    return index;
  }
  // Delivers once the worker has posted `posts` results in all.
  void DeliverAfter(size_t posts) {
    // DeliverResults does not wait; it answers whatever is ready. The worker stores a completion
    // before it posts, so after that many posts the same number of results have been stored.
    ASSERT_TRUE(window_->WaitForPosts(posts));
    channel_->DeliverResults();
  }
  static void ExpectError(const std::optional<MethodResponse>& answer, std::string_view code) {
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->kind, Kind::kError);
    EXPECT_EQ(answer->error.code, code);
    EXPECT_EQ(answer->error.message, "");
  }

  // Declared first because the bundle path in settings_ is built from it; members are constructed
  // in the order they stand here.
  platform::TempRoot root_;
  test_pki::TestCertificate root_certificate_ =
      test_pki::IssueCertificate(test_pki::AuthorityTemplate("Root"), nullptr);
  // Signed by the only root in the bundle, so a request with it yields a trusted verdict.
  test_pki::TestCertificate leaf_ =
      test_pki::IssueCertificate(test_pki::ServerTemplate(kApiHost), &root_certificate_);
  TlsTrustSettings settings_{.api_host_name = kApiHost,
                             .store = {.bundle = root_.path() / "trusted.pem", .hashed_folder = {}},
                             .now = {}};
  engine::MessengerPair messenger_;
  engine::MethodChannel app_{std::string(kTlsTrustChannelName), messenger_.app()};
  // Shared with the channel, so the number of owners shows whether the channel still holds its
  // window.
  std::shared_ptr<RecordingWindow> window_ = std::make_shared<RecordingWindow>();
  // Optional so that a test can end the channel's life early, or build another, while the
  // messenger, window and answers stay.
  std::optional<TlsTrustChannel> channel_{std::in_place, messenger_.host(), window_, settings_};
  std::vector<std::optional<MethodResponse>> answers_;
};

TEST_F(TlsTrustChannelTest, VerdictsComeBackThroughTheMainWindow) {
  const size_t trusted = Call("verifyApiCertificate", Request(TypedValue(leaf_.der)));
  // 65536 bytes is the largest size the channel takes, so this passes the argument check and is
  // refused by the verification for its first byte. The call therefore succeeds with an untrusted
  // verdict instead of failing as invalid_argument.
  std::vector<uint8_t> not_der(65'536, 0x01);
  const size_t refused = Call("verifyApiCertificate", Request(TypedValue(not_der)));
  // Holds even if the worker has finished already, since a verdict is answered only by
  // DeliverResults.
  EXPECT_FALSE(answers_[trusted].has_value());

  DeliverAfter(2);
  // One message for each result, although a single delivery answers both.
  EXPECT_EQ(window_->posts(), (std::vector<uint32_t>{kTrustResultsMessage, kTrustResultsMessage}));
  ASSERT_TRUE(answers_[trusted].has_value());
  ASSERT_EQ(answers_[trusted]->kind, Kind::kSuccess);
  EXPECT_EQ(
      answers_[trusted]->value,
      TypedValue(TypedValueMap{{TypedValue("trusted"), TypedValue(true)},
                               {TypedValue("certificate_role"), TypedValue("server")},
                               {TypedValue("trust_status"), TypedValue(int64_t{0})},
                               {TypedValue("windows_error"), TypedValue(int64_t{0})},
                               {TypedValue("anchor_der"), TypedValue(root_certificate_.der)}}));
  ASSERT_TRUE(answers_[refused].has_value());
  // Comparing the whole map also shows that anchor_der is left out of a refusal, not sent empty.
  EXPECT_EQ(answers_[refused]->value,
            TypedValue(TypedValueMap{{TypedValue("trusted"), TypedValue(false)},
                                     {TypedValue("certificate_role"), TypedValue("server")},
                                     {TypedValue("trust_status"), TypedValue(int64_t{0})},
                                     {TypedValue("windows_error"),
                                      TypedValue(int64_t{platform::kErrorInvalidParameter})}}));

  // The root presented by itself: an authority, whose chain is too short to hand out.
  const size_t authority = Call("verifyApiCertificate", Request(TypedValue(root_certificate_.der)));
  // Posts are counted over the window's whole life: two from above and this one.
  DeliverAfter(3);
  ASSERT_TRUE(answers_[authority].has_value());
  const TypedValueMap* map = answers_[authority]->value.AsMap();
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(*codec::Find(*map, "certificate_role"), TypedValue("ca"));
  EXPECT_EQ(*codec::Find(*map, "windows_error"), TypedValue(int64_t{platform::kErrorInvalidData}));
}

TEST_F(TlsTrustChannelTest, MalformedCallsAreRefusedAtOnce) {
  const std::vector<uint8_t> der = leaf_.der;
  // The map is copied out before the temporary request is destroyed at the end of the statement.
  TypedValueMap three_entries = *Request(TypedValue(der)).AsMap();
  three_entries.emplace("extra", TypedValue(true));
  // Sizes one past the limit and zero, a wrong type, hosts that differ only in case or by a final
  // dot, a misnamed key, a third entry and arguments that are not a map.
  const TypedValue refused[] = {
      Request(TypedValue(std::vector<uint8_t>(65'537, 0x30))),
      Request(TypedValue(std::vector<uint8_t>())),
      Request(TypedValue("not bytes")),
      Request(TypedValue(der), TypedValue("API.KIVOVPN.TEST")),
      Request(TypedValue(der), TypedValue("api.kivovpn.test.")),
      Request(TypedValue(der), TypedValue("www.kivovpn.test")),
      Request(TypedValue(der), TypedValue()),
      TypedValue(TypedValueMap{{TypedValue("certificate_der"), TypedValue(der)},
                               {TypedValue("host"), TypedValue(kApiHost)}}),
      TypedValue(three_entries),
      TypedValue(der),
      TypedValue(),
  };
  for (const TypedValue& arguments : refused) {
    ExpectError(answers_[Call("verifyApiCertificate", arguments)], "invalid_argument");
  }
  // The method name is looked at before the arguments, so even a well-formed request gets this
  // answer.
  const size_t other = Call("verifyCertificate", Request(TypedValue(der)));
  ASSERT_TRUE(answers_[other].has_value());
  EXPECT_EQ(answers_[other]->kind, Kind::kNotImplemented);
  // Refused calls are not queued, so the worker has nothing to report.
  EXPECT_TRUE(window_->posts().empty());
}

TEST_F(TlsTrustChannelTest, TheFifthPendingCallIsBusy) {
  for (int i = 0; i < 4; ++i) Call("verifyApiCertificate", Request(TypedValue(leaf_.der)));
  // All four may be verified already: they stay pending until they are delivered.
  ASSERT_TRUE(window_->WaitForPosts(4));
  ExpectError(answers_[Call("verifyApiCertificate", Request(TypedValue(leaf_.der)))],
              "tls_trust_busy");
  // A malformed call is still told so while busy.
  ExpectError(answers_[Call("verifyApiCertificate", Request(TypedValue("x")))], "invalid_argument");

  // Empties all four places at once, which is what lets the next call in.
  channel_->DeliverResults();
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(answers_[i].has_value()) << i;
    EXPECT_EQ(answers_[i]->kind, Kind::kSuccess) << i;
  }
  const size_t after = Call("verifyApiCertificate", Request(TypedValue(leaf_.der)));
  // The busy and the malformed call never reached the worker, so this verdict is the fifth post,
  // not the seventh.
  DeliverAfter(5);
  ASSERT_TRUE(answers_[after].has_value());
  EXPECT_EQ(answers_[after]->kind, Kind::kSuccess);
}

TEST_F(TlsTrustChannelTest, TeardownCancelsWhatIsPending) {
  const size_t first = Call("verifyApiCertificate", Request(TypedValue(leaf_.der)));
  const size_t second = Call("verifyApiCertificate", Request(TypedValue(leaf_.der)));
  // The outcome is the same however far the worker has got: finished results not yet delivered are
  // discarded, and both replies are still pending.
  channel_.reset();
  ExpectError(answers_[first], "tls_trust_cancelled");
  ExpectError(answers_[second], "tls_trust_cancelled");
  // The handler is gone with the channel.
  const size_t late = Call("verifyApiCertificate", Request(TypedValue(leaf_.der)));
  ASSERT_TRUE(answers_[late].has_value());
  EXPECT_EQ(answers_[late]->kind, Kind::kNotImplemented);
}

// A verification is in flight as the main window goes: the teardown waits for the worker, which
// has let go of everything it held by then, and the call is answered cancelled, not with its
// verdict.
TEST_F(TlsTrustChannelTest, TeardownWaitsForTheVerificationInFlight) {
  std::mutex mutex;
  std::condition_variable changed;
  bool verifying = false;
  bool released = false;
  auto witness = std::make_shared<int>(0);
  // The clock function below owns the only strong reference once it is moved there, and it lives
  // in the state shared by channel and worker. The weak pointer expires when that state is gone.
  const std::weak_ptr<int> held_by_worker = witness;
  channel_.reset();
  // The verification asks for the time: it waits there until the teardown has begun.
  channel_.emplace(messenger_.host(), window_,
                   TlsTrustSettings{.api_host_name = kApiHost,
                                    .store = settings_.store,
                                    .now = [&, witness = std::move(witness)] {
                                      std::unique_lock lock(mutex);
                                      verifying = true;
                                      changed.notify_all();
                                      // Waiting gives up the mutex, which the test thread and the
                                      // releaser both need.
                                      changed.wait(lock, [&] { return released; });
                                      // Still at it a while: a worker the teardown did not wait
                                      // for would be caught holding its state.
                                      std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                      return std::chrono::system_clock::now();
                                    }});
  const size_t call = Call("verifyApiCertificate", Request(TypedValue(leaf_.der)));
  {
    std::unique_lock lock(mutex);
    // The teardown may begin only when the worker is inside the verification; earlier, the worker
    // could find the stop flag first and leave without verifying anything.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return verifying; }));
  }
  // Lets the verification go on once the teardown has dropped the channel's window.
  std::thread releaser([&] {
    while (window_.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The count falls to 1 when the destructor lets go of the window, just after it has set the
    // stop flag. The verification released here thus ends with the flag set, and its verdict is
    // dropped.
    const std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  });
  // Blocks until the worker has ended, which is why the release has to come from another thread.
  channel_.reset();
  releaser.join();
  EXPECT_TRUE(held_by_worker.expired());
  ExpectError(answers_[call], "tls_trust_cancelled");
  // The worker returns at the stop flag, before it would post.
  EXPECT_TRUE(window_->posts().empty());
}

TEST_F(TlsTrustChannelTest, WithoutAWindowNothingIsAccepted) {
  channel_.reset();
  channel_.emplace(messenger_.host(), nullptr, settings_);
  // The request is well formed and nothing else is pending, so the null window alone decides the
  // answer.
  ExpectError(answers_[Call("verifyApiCertificate", Request(TypedValue(leaf_.der)))],
              "tls_trust_unavailable");
}

}  // namespace
}  // namespace kivovpn::client
