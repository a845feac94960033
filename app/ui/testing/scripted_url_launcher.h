// The desktop's URL launcher in the screens' tests: the engine's "kivovpn/url_launcher" channel
// answering "launch" as the test chose, keeping every address it was asked to open, and able to
// play the browser: follow the address through the local account service's portal back to the
// application's loopback server, as the user's browser would.
#pragma once

#include <QString>
#include <future>
#include <string>
#include <vector>

#include "app/account/testing/portal_browser.h"
#include "app/runtime/testing/scripted_channel_end.h"

namespace kivovpn::app::testing {

class ScriptedUrlLauncher {
 public:
  enum class Answer {
    kOpened,        // true: the browser started
    kDeclined,      // false: the desktop would not open it
    kFailed,        // a channel error
    kPlaysBrowser,  // true, and the address is visited on a thread of its own
  };

  // Where a played browser finds the portal: its host name pinned to 127.0.0.1:`port`, only
  // `authority_pem` trusted.
  struct Portal {
    std::string host;
    int port = 0;
    std::string authority_pem;
  };

  // Takes over "launch" on `end`, which outlives the launcher.
  ScriptedUrlLauncher(ScriptedChannelEnd& end, Portal portal);
  // Waits for a visit still on its way, turning the loop that serves the loopback.
  ~ScriptedUrlLauncher();
  ScriptedUrlLauncher(const ScriptedUrlLauncher&) = delete;
  ScriptedUrlLauncher& operator=(const ScriptedUrlLauncher&) = delete;

  // How later calls answer (opened until told otherwise).
  void AnswerWith(Answer answer) { answer_ = answer; }
  // Every address asked for, in order.
  std::vector<std::string> addresses() const;
  // The last played visit, once it ended (turning the loop meanwhile); false when none was
  // played or it did not end in time.
  bool WaitForVisit(BrowserVisit& visit);

 private:
  ScriptedAnswer Launch(const codec::TypedValue& arguments);

  ScriptedChannelEnd& end_;
  Portal portal_;
  Answer answer_ = Answer::kOpened;
  // Every played visit; one still on its way is waited for, never dropped (that would block).
  std::vector<std::future<BrowserVisit>> visits_;
};

}  // namespace kivovpn::app::testing
