// Where the texts' QML entry points hand a failure they caught: the module traces it, tests
// count it. Nothing thrown ever reaches the event loop or Qt's translation code.
#pragma once

#include <exception>
#include <functional>

namespace kivovpn::app {

using TextFailureSink = std::function<void(std::exception_ptr)>;

}  // namespace kivovpn::app
