#include "app/runtime/loop_post.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <utility>

namespace kivovpn::app {
namespace {

// One thread posts and runs: a plain count.
int pending_posts = 0;

}  // namespace

void PostToLoop(std::function<void()> work) {
  ++pending_posts;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [work = std::move(work)] {
        --pending_posts;
        work();
      },
      Qt::QueuedConnection);
}

int PendingLoopPosts() { return pending_posts; }

}  // namespace kivovpn::app
