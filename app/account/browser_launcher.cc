#include "app/account/browser_launcher.h"

#include <utility>

#include "app/bridges/channel_answer.h"

namespace kivovpn::app {
namespace {

// Built outside the coroutine: a braced list inside a co_await expression trips GCC 12.
codec::TypedValue UrlArguments(std::string url) {
  return codec::TypedValueMap{{"url", std::move(url)}};
}

}  // namespace

QCoro::Task<bool> BrowserLauncher::Launch(std::string url) const {
  const codec::TypedValue answer =
      co_await client_.Invoke(kUrlLauncherChannel, "launch", UrlArguments(std::move(url)));
  co_return BooleanAnswer(answer, "launch");
}

}  // namespace kivovpn::app
