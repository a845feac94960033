/*
 * Answers the "launch" calls of a scripted channel end with the result chosen in advance. To play
 * the browser, a call starts a visit on another thread and answers at once; the visit's future
 * stays in visits_ until WaitForVisit takes its result or the destructor waits it out. Both turn
 * the event loop while they wait, since the visit comes back to a server that this loop runs.
 */
#include "app/ui/testing/scripted_url_launcher.h"

#include <chrono>
#include <utility>

#include "app/runtime/testing/loop_turns.h"

namespace kivovpn::app::testing {
namespace {

// A missing or non-string "url" gives an empty string, so addresses() still has one entry per
// recorded call.
std::string UrlOf(const codec::TypedValue& arguments) {
  const codec::TypedValueMap* map = arguments.AsMap();
  const codec::TypedValue* url = map == nullptr ? nullptr : codec::Find(*map, "url");
  return url != nullptr && url->AsString() != nullptr ? *url->AsString() : std::string();
}

}  // namespace

ScriptedUrlLauncher::ScriptedUrlLauncher(ScriptedChannelEnd& end, Portal portal)
    : end_(end), portal_(std::move(portal)) {
  end_.Script("launch", ScriptedAnswer::Computed([this](const codec::TypedValue& arguments) {
                return Launch(arguments);
              }));
}

namespace {

// Polls with a zero timeout, so the loop keeps turning between checks.
bool Ended(const std::future<BrowserVisit>& visit) {
  return visit.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace

ScriptedUrlLauncher::~ScriptedUrlLauncher() {
  for (std::future<BrowserVisit>& visit : visits_) {
    if (!visit.valid()) continue;
    TurnLoopUntil([&] { return Ended(visit); });
    visit.wait();
  }
}

std::vector<std::string> ScriptedUrlLauncher::addresses() const {
  std::vector<std::string> addresses;
  for (const codec::TypedValue& arguments : end_.ArgumentsOf("launch")) {
    addresses.push_back(UrlOf(arguments));
  }
  return addresses;
}

bool ScriptedUrlLauncher::WaitForVisit(BrowserVisit& visit) {
  if (visits_.empty() || !visits_.back().valid()) return false;
  std::future<BrowserVisit>& last = visits_.back();
  if (!TurnLoopUntil([&] { return Ended(last); })) return false;
  // get() leaves the future invalid: a second call returns false, and the destructor skips this
  // visit.
  visit = last.get();
  return true;
}

ScriptedAnswer ScriptedUrlLauncher::Launch(const codec::TypedValue& arguments) {
  switch (answer_) {
    case Answer::kDeclined:
      return ScriptedAnswer::Value(false);
    case Answer::kFailed:
      return ScriptedAnswer::Error("launch_failed", "The address could not be opened.");
    case Answer::kPlaysBrowser:
      // With a deferred launch the future would never report ready, and Ended() would stay false.
      visits_.push_back(std::async(std::launch::async, VisitAsBrowser, UrlOf(arguments),
                                   portal_.host, portal_.port, portal_.authority_pem));
      return ScriptedAnswer::Value(true);
    case Answer::kOpened:
      break;
  }
  return ScriptedAnswer::Value(true);
}

}  // namespace kivovpn::app::testing
