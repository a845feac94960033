// Hands work to a later turn of the module's event loop: how a wait that ended inside someone
// else's call resumes its coroutine without running it inside that call.
#pragma once

#include <functional>

namespace kivovpn::app {

// Runs `work` on a later turn of the Qt event loop of the calling (main) thread. `work` must not
// throw: nothing may reach the loop.
void PostToLoop(std::function<void()> work);

// How many posted jobs have not run yet: test support turns the loop until none is left,
// so virtual time moves on only once everything a timer started has settled.
int PendingLoopPosts();

}  // namespace kivovpn::app
