// Fuzzes the loopback server's request reader and the callback checks: the reader's verdict does
// not depend on how the bytes are cut, the head never passes its caps, and a request that passes
// every check carries the stored state and a canonical code or the denial.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "app/account/browser_auth_secret.h"
#include "app/account/browser_callback.h"
#include "app/account/loopback_request.h"

namespace {

using namespace kivovpn::app;

constexpr std::string_view kState = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte cuts the rest into pieces of that many bytes (at least one).
  const size_t piece = data[0] == 0 ? 1 : data[0];
  const std::span<const uint8_t> bytes(data + 1, size - 1);

  LoopbackRequestReader whole;
  const LoopbackReadState state = whole.Feed(bytes);
  LoopbackRequestReader cut;
  LoopbackReadState cut_state = LoopbackReadState::kNeedMore;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    cut_state = cut.Feed(bytes.subspan(at, std::min(piece, bytes.size() - at)));
  }
  Require(state == cut_state);
  if (state != LoopbackReadState::kComplete) return 0;

  const LoopbackRequest& request = whole.request();
  Require(request.method == cut.request().method && request.target == cut.request().target);
  Require(request.method.size() + request.target.size() + 12 <= kMaxLoopbackRequestLine);
  Require(bytes.size() - whole.trailing_bytes() <= kMaxLoopbackRequestHead);
  for (const auto& [name, value] : request.headers) {
    Require(name.find_first_of(":\r\n") == std::string_view::npos);
    Require(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
  }

  const std::span<const uint8_t> stored(reinterpret_cast<const uint8_t*>(kState.data()),
                                        kState.size());
  const BrowserCallbackVerdict verdict = CheckBrowserCallback(request, "127.0.0.1", 50000, stored);
  Require(verdict.status == 200 || verdict.status == 400 || verdict.status == 405);
  Require(verdict.allow_get == (verdict.status == 405));
  switch (verdict.outcome) {
    case BrowserCallbackOutcome::kInvalid:
      Require(verdict.status != 200 && verdict.code.empty());
      break;
    case BrowserCallbackOutcome::kCode:
      Require(verdict.status == 200 && IsCanonicalBrowserAuthSecret(verdict.code));
      [[fallthrough]];
    case BrowserCallbackOutcome::kDenied:
      Require(request.method == "GET" && request.Header("host") == "127.0.0.1:50000");
      Require(request.target.size() <= kMaxBrowserCallbackTarget);
      Require(request.target.starts_with("/auth/callback?"));
      break;
  }
  return 0;
}
