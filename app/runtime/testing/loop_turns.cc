#include "app/runtime/testing/loop_turns.h"

#include "app/runtime/loop_post.h"
#include "windows/runner/engine/testing/qt_test_application.h"

namespace kivovpn::app::testing {

QCoreApplication& RequireCoreApplication() {
  // Never destroyed: among the static objects it would go after Qt's own.
  static QCoreApplication* application = [] {
    static int argc = 1;
    static char name[] = "kivovpn-app-test";
    static char* argv[] = {name, nullptr};
    return QCoreApplication::instance() ? QCoreApplication::instance()
                                        : new QCoreApplication(argc, argv);
  }();
  return *application;
}

bool TurnLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // What the runtime posted runs at once; only then does the test wait for outside events.
  constexpr int kMaxQuickTurns = 100000;
  for (int turn = 0; turn < kMaxQuickTurns && !done() && PendingLoopPosts() > 0; ++turn) {
    QCoreApplication::processEvents();
  }
  return engine::testing::RunEventLoopUntil(done, limit);
}

}  // namespace kivovpn::app::testing
